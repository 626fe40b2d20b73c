// Shutdown sequence of the component tree: owned objects die newest first, then registered
// threads are joined under a watchdog that ends a process whose shutdown hangs.
#include "common/AppLifecycleManager.h"

#include "common/Errors.h"
#include "common/Exclusive.h"
#include "common/ForkHandlers.h"
#include "common/Log.h"
#include "common/NamedThread.h"
#include "common/SysErr.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <vector>

namespace Veyr {

namespace Details {

struct ALMData {
    std::atomic<bool> running{true};
    std::atomic<bool> exitRequested{false};
    Exclusive<std::vector<std::thread>> threads;
    Exclusive<std::unique_ptr<AppLifecycleObject>> objects;
};

} // namespace Details

namespace {

using namespace std::chrono_literals;

// Set by the signal handler, read by every manager's kill-handler thread; never cleared, so a
// manager made after a signal still sees it. Only a lock-free atomic may be touched from a
// signal handler.
std::atomic<bool> globalSignal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal flag must be lock-free");

void onKillSignal(int) { globalSignal.store(true); }

void killHandlerThread(Details::ALMData& data)
{
    if (!data.running)
        return;
    try {
        for (;;) {
            if (globalSignal.load()) {
                Log(LogLevel::Debug) << "Received kill signal";
                data.exitRequested = true;
                return;
            }
            std::this_thread::sleep_for(100ms);
            if (!data.running)
                return;
        }
    } catch (...) {
        Log(LogLevel::Error) << "registerKillHandler thread failed: " << CurrentExceptionMessage();
    }
}

// Ends the process when the joins of a shutdown have not finished in time: a hung thread
// would otherwise keep a closing application alive for ever.
void exitWatchdog(Exclusive<bool>& done, std::condition_variable& wake, std::chrono::steady_clock::time_point deadline)
{
    auto effective = std::max(deadline, std::chrono::steady_clock::now() + 10500ms);
    auto lock = done.lock();
    wake.wait_until(lock.uniqueLock(), effective, [&] { return *lock; });
    if (*lock)
        return;
    Log(LogLevel::Debug) << "Exit timeout!";
    // Nothing catches this: the terminate handler ends the process at once, running no
    // further destructors.
    Details::ThrowStream("Exit timeout!");
}

void joinAll(std::vector<std::thread>& batch)
{
    for (auto& thread : batch) {
        if (!thread.joinable())
            continue;
        try {
            thread.join();
        } catch (...) {
            // Only a join of the calling thread itself fails; letting the object die joinable
            // would terminate the process.
            Log(LogLevel::Error) << "ALM unable to join thread: " << CurrentExceptionMessage();
            thread.detach();
        }
    }
}

} // namespace

AppLifecycleManager::AppLifecycleManager(bool killHandler) : data_(std::make_unique<Details::ALMData>())
{
    Log(LogLevel::Debug) << "ALM booting";
    if (killHandler)
        registerKillHandler();
}

AppLifecycleManager::~AppLifecycleManager()
{
    Details::ALMData& data = *data_;
    try {
        Log(LogLevel::Debug) << "ALM exiting";
        data.exitRequested = true;
        data.running = false;

        {
            // An object's destructor tells its own workers to stop; they are joined below.
            auto objects = data.objects.lock();
            std::unique_ptr<AppLifecycleObject> head = std::move(*objects);
            head.reset();
        }

        auto threads = data.threads.lock();
        if (!threads->empty()) {
            Log(LogLevel::Debug) << "Waiting for " << static_cast<unsigned long>(threads->size()) << " threads to exit";
            Exclusive<bool> done(false);
            std::condition_variable wake;
            auto deadline = std::chrono::steady_clock::now() + 10s;
            std::thread watchdog;
            try {
                watchdog = makeNamedThread("TimeoutThread", exitWatchdog, std::ref(done), std::ref(wake), deadline);
            } catch (...) {
                // The joins matter more than their time limit: a thread left joinable here would
                // end the process when the list is destroyed.
                Log(LogLevel::Error) << "ALM unable to start exit watchdog: " << CurrentExceptionMessage();
            }

            // A thread being joined may register more threads: they are joined in a later pass.
            while (!threads->empty()) {
                std::vector<std::thread> batch = std::move(*threads);
                threads->clear();
                threads.uniqueLock().unlock();
                joinAll(batch);
                threads.uniqueLock().lock();
            }

            *done.lock() = true;
            wake.notify_one();
            if (watchdog.joinable())
                watchdog.join();
        }
        threads.uniqueLock().unlock();
        Log(LogLevel::Debug) << "ALM has exited";
    } catch (...) {
        Log(LogLevel::Error) << "ALM shutdown failed: " << CurrentExceptionMessage();
    }
}

void AppLifecycleManager::registerKillHandler()
{
    try {
        if (std::signal(SIGINT, onKillSignal) == SIG_ERR) {
            const SysErr err = SysErr::getLastError(); // before the message allocates
            Details::ThrowStream("Unable to set signal handler ") << err;
        }
        if (std::signal(SIGTERM, onKillSignal) == SIG_ERR) {
            const SysErr err = SysErr::getLastError(); // before the message allocates
            Details::ThrowStream("Unable to set signal handler ") << err;
        }
    } catch (...) {
        Log(LogLevel::Error) << "registerKillHandler: " << CurrentExceptionMessage();
        return;
    }
    try {
        ensureThreadExit(makeNamedThread("KillHandler", killHandlerThread, std::ref(*data_)));
    } catch (...) {
        Log(LogLevel::Error) << "registerKillHandler: " << CurrentExceptionMessage();
    }
}

void AppLifecycleManager::sendKillSignal()
{
    Log(LogLevel::Debug) << "ALM received VEYR-side kill signal";
    data_->exitRequested = true;
}

bool AppLifecycleManager::shouldExit() const { return data_->exitRequested; }

void AppLifecycleManager::waitForExitSignal() const
{
    while (!data_->exitRequested)
        std::this_thread::sleep_for(50ms);
}

namespace {

// A thread that has ended keeps its stack until it is joined. A manager that outlives many
// short-lived components (headsets made and destroyed while another one lives on) would keep
// every such stack until its own shutdown and in the end run the process out of mappings, so
// each registration first joins the threads that have already ended.
void joinEndedThreads(std::vector<std::thread>& threads)
{
#ifdef __GLIBC__
    for (auto it = threads.begin(); it != threads.end();) {
        if (::pthread_tryjoin_np(it->native_handle(), nullptr) == 0) {
            // Joined behind the object's back: a fresh, empty object takes its place without
            // the destructor, which would end the process for a thread it still thinks joinable.
            new (&*it) std::thread();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
#else
    (void)threads;
#endif
}

} // namespace

void AppLifecycleManager::ensureThreadExit(std::thread thread)
{
    if (!thread.joinable())
        return;
    auto threads = data_->threads.lock();
    joinEndedThreads(*threads);
    threads->push_back(std::move(thread));
}

void AppLifecycleManager::forceTerminateAfterDelay()
{
    std::thread([] {
        std::this_thread::sleep_for(5s);
        std::terminate();
    }).detach();
}

void AppLifecycleManager::exitWhenUserChanges()
{
    try {
        Log(LogLevel::Warning) << "registerUserChangeHandler not implemented";
    } catch (...) {
        Log(LogLevel::Error) << "registerUserChangeHandler: " << CurrentExceptionMessage();
    }
}

AppLifecycleObject* AppLifecycleManager::iterateALOs(Finder finder, Creator creator)
{
    auto objects = data_->objects.lock();
    if (finder) {
        for (AppLifecycleObject* object = objects->get(); object; object = object->next.get()) {
            if (AppLifecycleObject* found = finder(*object))
                return found;
        }
    }
    if (!creator)
        return nullptr;
    if (!data_->running) {
        Log(LogLevel::Error) << "iterateALOs invoked during shutdown";
        return nullptr;
    }
    std::unique_ptr<AppLifecycleObject> created = creator(*this);
    if (!created)
        return nullptr;
    created->next = std::move(*objects);
    *objects = std::move(created);
    return objects->get();
}

namespace {

using PartialManager = Exclusive<std::weak_ptr<AppLifecycleManager>>;

// Never destroyed, so that it stays usable while the process exits.
PartialManager& partialManager()
{
    static auto* partial = new PartialManager();
    return *partial;
}

// Its lock while a fork runs; touched by the forking thread alone. The lock is held across
// memory work alone.
std::optional<PartialManager::LockType> partialForFork;

// Lets one thread at a time make the manager, whose making logs: held across that line, which
// may wait for a sink that forks, it is not taken by a fork. A child makes it anew unless its
// forking thread holds it (a sink that forks on that line), which lets it go in the child too.
pthread_mutex_t partialMaking = PTHREAD_MUTEX_INITIALIZER;
thread_local bool makingPartial = false;

void lockPartialForFork() { partialForFork.emplace(partialManager().lock()); }

void unlockPartialAfterFork() { partialForFork.reset(); }

// A forked child gets a manager of its own: the parent's lists threads the child does not have,
// which it must never join. The parent's manager is forgotten, not destroyed: the objects that
// still hold it are the parent's too.
void forgetPartialInChild()
{
    **partialForFork = std::weak_ptr<AppLifecycleManager>();
    partialForFork.reset();
    if (!makingPartial)
        ::pthread_mutex_init(&partialMaking, nullptr);
}

std::shared_ptr<AppLifecycleManager> madePartialManager() { return partialManager().lock()->lock(); }

} // namespace

std::shared_ptr<AppLifecycleManager> AppLifecycleManager::getOrMakePartialALM()
{
    static std::once_flag forks;
    std::call_once(forks, [] {
        addForkHandlers(ForkRank::Lifecycle, {lockPartialForFork, unlockPartialAfterFork, forgetPartialInChild});
    });
    if (auto existing = madePartialManager())
        return existing;
    ::pthread_mutex_lock(&partialMaking);
    makingPartial = true;
    struct Unlock {
        ~Unlock()
        {
            makingPartial = false;
            ::pthread_mutex_unlock(&partialMaking);
        }
    } unlock;
    if (auto existing = madePartialManager())
        return existing;
    auto manager = std::make_shared<AppLifecycleManager>(false);
    *partialManager().lock() = manager;
    return manager;
}

} // namespace Veyr
