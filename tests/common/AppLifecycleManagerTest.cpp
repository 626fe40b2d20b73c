// The lifecycle manager: object chain order, thread joins at shutdown, exit requests by call
// and by signal, and the process-wide partial manager.
// ctest-labels: unit threads
#include "common/AppLifecycleManager.h"

#include "SettledLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

using namespace Veyr;
using namespace std::chrono_literals;
using VeyrTest::LogCapture;
using VeyrTest::eventually;

namespace {

std::vector<std::string> debugLines(const LogCapture& log, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& line : log.messages())
        if (line.second.rfind(prefix, 0) == 0)
            out.push_back(line.second);
    return out;
}

// Objects record their construction number and, when destroyed, that number.
std::mutex recordMutex;
std::vector<int> destroyed;
int created = 0;

struct Recorder : AppLifecycleObject {
    explicit Recorder(AppLifecycleManager&) : id(++created) {}
    ~Recorder() override
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        destroyed.push_back(id);
    }
    int id;
};

struct Other : AppLifecycleObject {
    explicit Other(AppLifecycleManager&) {}
};

std::unique_ptr<AppLifecycleObject> makeRecorder(AppLifecycleManager& m) { return std::make_unique<Recorder>(m); }
std::unique_ptr<AppLifecycleObject> makeNothing(AppLifecycleManager&) { return nullptr; }
AppLifecycleObject* findRecorder2(AppLifecycleObject& o)
{
    auto* r = dynamic_cast<Recorder*>(&o);
    return r && r->id == 2 ? r : nullptr;
}
AppLifecycleObject* findNone(AppLifecycleObject&) { return nullptr; }

class AppLifecycleManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        destroyed.clear();
        created = 0;
    }
    VeyrTest::SettledLog log;
};

// The handles of this process's completed pthread_join calls, in the order they returned.
// Atomics in fixed storage: joins of other threads may run at any time, also during exit.
std::array<std::atomic<pthread_t>, 64> joinedHandles;
std::atomic<size_t> joinCount{0};

// Handles are reused once joined, so only the joins numbered `from` onwards count.
std::vector<pthread_t> joinedAmong(const std::vector<pthread_t>& handles, size_t from)
{
    std::vector<pthread_t> out;
    for (size_t i = from; i < std::min(joinCount.load(), joinedHandles.size()); ++i)
        if (std::find(handles.begin(), handles.end(), joinedHandles[i].load()) != handles.end())
            out.push_back(joinedHandles[i].load());
    return out;
}

} // namespace

// Every join of the test process (std::thread::join included) passes through here on its way
// to the one it stands in front of, the sanitizer runtime's or the C library's, so that the
// order of the manager's joins can be seen. A sanitizer linked into the executable itself is
// found by its own name, which the next library in line would skip.
extern "C" int pthread_join(pthread_t thread, void** result)
{
    using Join = int (*)(pthread_t, void**);
    static const auto next = [] {
        if (void* sanitizers = ::dlsym(RTLD_DEFAULT, "__interceptor_pthread_join"))
            return reinterpret_cast<Join>(sanitizers);
        return reinterpret_cast<Join>(::dlsym(RTLD_NEXT, "pthread_join"));
    }();
    const int error = next(thread, result);
    const size_t slot = joinCount.fetch_add(1);
    if (slot < joinedHandles.size())
        joinedHandles[slot] = thread;
    return error;
}

namespace {

TEST_F(AppLifecycleManagerTest, EmptyManagerLogsBootAndExitOnly)
{
    { AppLifecycleManager manager(false); }
    std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Debug, "ALM booting"}, {LogLevel::Debug, "ALM exiting"}, {LogLevel::Debug, "ALM has exited"}};
    EXPECT_EQ(log.messages(), expected);
}

TEST_F(AppLifecycleManagerTest, ObjectsDieNewestFirstAndIterateFindsOrCreates)
{
    {
        AppLifecycleManager manager(false);
        auto* first = manager.iterateALOs(nullptr, makeRecorder);
        auto* second = manager.iterateALOs(nullptr, makeRecorder);
        auto* third = manager.iterateALOs(nullptr, makeRecorder);
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first, second);
        EXPECT_EQ(third->next.get(), second) << "a new object becomes the head";
        EXPECT_EQ(second->next.get(), first);

        EXPECT_EQ(manager.iterateALOs(findRecorder2, makeRecorder), second) << "a match creates nothing";
        EXPECT_EQ(created, 3);
        EXPECT_EQ(manager.iterateALOs(findNone, nullptr), nullptr);
        EXPECT_EQ(manager.iterateALOs(nullptr, makeNothing), nullptr);
        EXPECT_EQ(manager.iterateALOs(nullptr, nullptr), nullptr);

        Other& other = manager.getOrCreate<Other>();
        EXPECT_EQ(&manager.getOrCreate<Other>(), &other);
        EXPECT_EQ(created, 3);
    }
    EXPECT_EQ(destroyed, (std::vector<int>{3, 2, 1}));
}

TEST_F(AppLifecycleManagerTest, ShutdownJoinsEveryThreadIncludingLateRegistrations)
{
    std::atomic<int> finished{0};
    std::atomic<bool> lateFinished{false};
    {
        AppLifecycleManager manager(false);
        manager.ensureThreadExit(std::thread()); // not joinable: dropped
        // The first thread registers another one while the shutdown is joining it.
        manager.ensureThreadExit(std::thread([&] {
            manager.waitForExitSignal();
            manager.ensureThreadExit(std::thread([&] {
                std::this_thread::sleep_for(100ms);
                lateFinished = true;
            }));
            std::this_thread::sleep_for(50ms);
            ++finished;
        }));
        for (int i = 0; i < 2; ++i)
            manager.ensureThreadExit(std::thread([&] {
                manager.waitForExitSignal();
                ++finished;
            }));
    }
    EXPECT_EQ(finished.load(), 3);
    EXPECT_TRUE(lateFinished.load()) << "a thread registered during the joins is joined in a later pass";
    EXPECT_EQ(debugLines(log, "Waiting for"), (std::vector<std::string>{"Waiting for 3 threads to exit"}));
    EXPECT_TRUE(log.contains(LogLevel::Debug, "ALM has exited"));
}

// The joins follow the registration order, not the order in which the threads end: here each
// thread, once the exit is requested, waits for the one registered after it to end first.
TEST_F(AppLifecycleManagerTest, ShutdownJoinsThreadsInRegistrationOrder)
{
    constexpr int count = 4;
    std::array<std::atomic<bool>, count + 1> ended{};
    ended[count] = true;
    std::vector<pthread_t> registered;
    const size_t from = joinCount.load();
    {
        AppLifecycleManager manager(false);
        for (int i = 0; i < count; ++i) {
            std::thread thread([&manager, &ended, i] {
                manager.waitForExitSignal();
                while (!ended[i + 1].load())
                    std::this_thread::sleep_for(1ms);
                ended[i] = true;
            });
            registered.push_back(thread.native_handle());
            manager.ensureThreadExit(std::move(thread));
        }
    }
    EXPECT_EQ(joinedAmong(registered, from), registered);
}

// Components made and destroyed while the manager lives on (headsets made and destroyed next
// to one that stays) hand it threads that end long before the manager does: each one's stack
// was kept until the shutdown, and a long-running application ran out of mappings.
TEST_F(AppLifecycleManagerTest, EndedThreadsDoNotPileUpWhileTheManagerLives)
{
    auto mappings = [] {
        std::ifstream maps("/proc/self/maps");
        size_t n = 0;
        for (std::string line; std::getline(maps, line);)
            ++n;
        return n;
    };
    AppLifecycleManager manager(false);
    manager.ensureThreadExit(std::thread([] {}));
    std::this_thread::sleep_for(20ms);
    const size_t before = mappings();
    std::atomic<int> ran{0};
    for (int i = 0; i < 300; ++i) {
        std::thread t([&] { ++ran; });
        while (ran.load() <= i)
            std::this_thread::yield();
        manager.ensureThreadExit(std::move(t));
    }
    // Each kept thread held a stack and its guard page: 600 mappings more.
    EXPECT_LT(mappings(), before + 100) << "mappings " << before << " -> " << mappings();
    EXPECT_EQ(ran.load(), 300);
}

TEST_F(AppLifecycleManagerTest, CreationIsRefusedDuringShutdownButSearchWorks)
{
    std::atomic<bool> refused{false};
    std::atomic<bool> threw{false};
    {
        AppLifecycleManager manager(false);
        manager.ensureThreadExit(std::thread([&] {
            manager.waitForExitSignal();
            // The destructor sets "running" right after the exit request; by now it is joining.
            std::this_thread::sleep_for(200ms);
            refused = manager.iterateALOs(findNone, makeRecorder) == nullptr;
            try {
                manager.getOrCreate<Other>();
            } catch (const std::exception&) {
                threw = true;
            }
        }));
    }
    EXPECT_TRUE(refused.load());
    EXPECT_TRUE(threw.load());
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(log.contains(LogLevel::Error, "iterateALOs invoked during shutdown"));
}

TEST_F(AppLifecycleManagerTest, SendKillSignalRequestsExit)
{
    AppLifecycleManager manager(false);
    EXPECT_FALSE(manager.shouldExit());
    manager.sendKillSignal();
    EXPECT_TRUE(manager.shouldExit());
    manager.waitForExitSignal(); // returns at once
    EXPECT_TRUE(log.contains(LogLevel::Debug, "ALM received VEYR-side kill signal"));
    manager.exitWhenUserChanges();
    EXPECT_TRUE(log.contains(LogLevel::Warning, "registerUserChangeHandler not implemented"));
}

TEST_F(AppLifecycleManagerTest, SigtermRequestsExitWithoutEndingTheProcess)
{
    AppLifecycleManager manager(true);
    EXPECT_FALSE(manager.shouldExit());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return manager.shouldExit(); }));
    manager.waitForExitSignal();
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Received kill signal"));

    // The signal is remembered for the whole process: a later manager sees it at once.
    AppLifecycleManager later(true);
    EXPECT_TRUE(eventually([&] { return later.shouldExit(); }));
}

TEST_F(AppLifecycleManagerTest, SigintRequestsExitToo)
{
    AppLifecycleManager manager(true);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(eventually([&] { return manager.shouldExit(); }));
}

TEST_F(AppLifecycleManagerTest, PartialManagerLivesWhileHeld)
{
    auto first = AppLifecycleManager::getOrMakePartialALM();
    auto again = AppLifecycleManager::getOrMakePartialALM();
    EXPECT_EQ(first.get(), again.get());
    first->ensureThreadExit(std::thread([m = first.get()] { m->waitForExitSignal(); }));
    again.reset();
    EXPECT_FALSE(log.contains(LogLevel::Debug, "ALM exiting"));
    first.reset();
    EXPECT_TRUE(log.contains(LogLevel::Debug, "ALM has exited"));

    log.clear();
    auto fresh = AppLifecycleManager::getOrMakePartialALM();
    EXPECT_FALSE(fresh->shouldExit());
    EXPECT_TRUE(log.contains(LogLevel::Debug, "ALM booting"));
}

} // namespace
