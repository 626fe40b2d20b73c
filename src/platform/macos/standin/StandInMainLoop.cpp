// The main loop on a thread of its own: blocks run one at a time in posting order, a waiting
// post blocks its thread until the block has run, and a waiting post made on the loop's own
// thread runs at once, as the system's main thread does.
#include "common/macos/MainLoop.h"
#include "platform/macos/standin/MainLoopControls.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace Veyr {

namespace {

class StandInHeapBlock final : public MacPlatform::HeapBlock {
public:
    explicit StandInHeapBlock(std::function<void()> body) : body_(std::move(body)) {}
    void invoke() override { body_(); }

private:
    std::function<void()> body_;
};

class StandInMainLoop {
public:
    StandInMainLoop()
    {
        std::thread thread([this] { run(); });
        thread_ = thread.get_id();
        // Never joined: the loop lives as long as the process, as a main thread does, and a
        // block may end the process from inside the loop.
        thread.detach();
    }

    std::thread::id thread() const { return thread_; }

    void post(MacPlatform::HeapBlock& block, bool wait)
    {
        block.retain();
        if (wait && std::this_thread::get_id() == thread_) {
            perform(block);
            return;
        }
        auto done = wait ? std::make_shared<bool>(false) : nullptr;
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back({&block, done});
        changed_.notify_all();
        if (wait)
            changed_.wait(lock, [&] { return *done; });
    }

private:
    struct Pending {
        MacPlatform::HeapBlock* block;
        std::shared_ptr<bool> done; // set once the block has run, for a waiting poster
    };

    static void perform(MacPlatform::HeapBlock& block)
    {
        block.invoke();
        block.release();
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "StandInMainLoop");
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !queue_.empty(); });
            Pending next = queue_.front();
            queue_.pop_front();
            lock.unlock();
            perform(*next.block);
            lock.lock();
            if (next.done) {
                *next.done = true;
                changed_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending> queue_;
    std::thread::id thread_;
};

StandInMainLoop& mainLoop()
{
    // Never destroyed: its thread runs until the process ends.
    static StandInMainLoop& loop = *new StandInMainLoop;
    return loop;
}

std::atomic<bool> refuseCopies{false};

} // namespace

namespace MacPlatform::MainLoop {

HeapBlock* copy(std::function<void()> body)
{
    if (refuseCopies.load())
        return nullptr;
    return makeMacObject<StandInHeapBlock>(std::move(body)).release();
}

void post(HeapBlock& block, bool wait) { mainLoop().post(block, wait); }

} // namespace MacPlatform::MainLoop

namespace MacStandIn {

std::thread::id mainLoopThread() { return mainLoop().thread(); }

void refuseHeapBlocks(bool refuse) { refuseCopies.store(refuse); }

void drainMainLoop()
{
    MacRef<MacPlatform::HeapBlock> marker = adoptMacObject(MacPlatform::MainLoop::copy([] {}));
    if (marker)
        MacPlatform::MainLoop::post(*marker, true);
}

} // namespace MacStandIn

} // namespace Veyr
