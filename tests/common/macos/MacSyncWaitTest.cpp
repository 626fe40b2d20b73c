// The polled wait of the sync signal on real named semaphores: missed posts, a post from
// another process during the wait, the time-out kept to, and the waiting flag.
// ctest-labels: threads
#include "common/Log.h"
#include "common/VeyrSyncSignal.h"

#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <semaphore.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Veyr;
using namespace std::chrono_literals;
using VeyrTest::thrownText;

namespace {

const WaitResult signalled = WaitResult(1);
const WaitResult timedOut = WaitResult(3);

class MacSyncWaitTest : public ::testing::Test {
protected:
    VeyrSyncSignal make(const std::string& tag)
    {
        std::string name = "mw" + std::to_string(::getpid()) + tag;
        used_.push_back(shorten(name));
        return VeyrSyncSignal::create(name);
    }
    void TearDown() override
    {
        for (const auto& n : used_)
            ::sem_unlink(n.c_str());
    }

    // Posts the semaphore from a child process by its system name, as the services do, once
    // the signal's waiter is inside its wait.
    static void postFromAnotherProcessWhenWaiting(VeyrSyncSignal& signal)
    {
        while (!signal.isWaiting())
            std::this_thread::sleep_for(1ms);
        pid_t child = ::fork();
        if (child == 0) {
            sem_t* sem = ::sem_open(shorten(signal.name()).c_str(), 0);
            ::_exit(sem != SEM_FAILED && ::sem_post(sem) == 0 ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
    }

    VeyrTest::LogCapture log;
    std::vector<std::string> used_;
};

TEST_F(MacSyncWaitTest, PendingPostsAreReportedMissedAndTheNextPostWakesTheWait)
{
    auto signal = make("missed");
    for (int i = 0; i < 3; ++i)
        signal.signal();
    EXPECT_FALSE(signal.isWaiting());

    std::thread poster([&] { postFromAnotherProcessWhenWaiting(signal); });
    EXPECT_EQ(signal.waitForSignal(10000ms), signalled);
    poster.join();
    EXPECT_FALSE(signal.isWaiting());
    EXPECT_TRUE(log.contains(LogLevel::Warning, "Sync signal " + signal.name() + " missed 3 syncs."));

    // Nothing left over: the drained posts and the one taken are gone.
    log.clear();
    EXPECT_EQ(signal.waitForSignal(0ms), timedOut);
    for (const auto& line : log.messages())
        EXPECT_NE(line.first, LogLevel::Warning) << line.second;
}

TEST_F(MacSyncWaitTest, WithoutAPostTheWaitEndsAtItsDeadlineNotBefore)
{
    auto signal = make("timeout");
    for (auto timeout : {1ms, 30ms, 200ms}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(signal.waitForSignal(timeout), timedOut);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, timeout);
        // Generous: a loaded machine is slow, but the wait must not run on past its deadline
        // by anything like a poll that sleeps without looking at it.
        EXPECT_LT(elapsed, timeout + 2s);
    }
    for (auto timeout : {0ms, -5ms})
        EXPECT_EQ(signal.waitForSignal(timeout), timedOut);

    // A huge time-out must not overflow into a deadline in the past.
    std::thread poster([&] {
        while (!signal.isWaiting())
            std::this_thread::sleep_for(1ms);
        signal.signal();
    });
    EXPECT_EQ(signal.waitForSignal(std::chrono::milliseconds::max()), signalled);
    poster.join();
}

TEST_F(MacSyncWaitTest, WaitingFlagIsSetOnlyInsideTheWait)
{
    auto signal = make("flag");
    EXPECT_FALSE(signal.isWaiting());
    bool seenWaiting = false;
    std::thread observer([&] {
        while (!signal.isWaiting())
            std::this_thread::sleep_for(1ms);
        seenWaiting = true;
        signal.signal();
    });
    EXPECT_EQ(signal.waitForSignal(10000ms), signalled);
    observer.join();
    EXPECT_TRUE(seenWaiting);
    EXPECT_FALSE(signal.isWaiting());

    EXPECT_EQ(signal.waitForSignal(1ms), timedOut);
    EXPECT_FALSE(signal.isWaiting());
}

// Missed posts used to be taken one at a time: a peer posting as fast as it can kept the wait
// busy taking them until its deadline. They are taken in one step now, and a post of the flood
// made during the wait signals it.
TEST_F(MacSyncWaitTest, AFloodOfPostsIsTakenInOneStep)
{
    auto signal = make("flood");
    const pid_t poster = ::fork();
    if (poster == 0) {
        sem_t* sem = ::sem_open(shorten(signal.name()).c_str(), 0);
        if (sem == SEM_FAILED)
            ::_exit(3);
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end)
            for (int i = 0; i < 4096; ++i)
                ::sem_post(sem);
        ::_exit(0);
    }
    std::this_thread::sleep_for(300ms); // a count piles up first
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(signal.waitForSignal(1000ms), signalled);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::kill(poster, SIGKILL);
    ::waitpid(poster, nullptr, 0);
    EXPECT_LT(elapsed, 2s) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    bool reported = false;
    for (const auto& line : log.messages())
        reported |= line.first == LogLevel::Warning && line.second.rfind("Sync signal " + signal.name() + " missed ", 0) == 0;
    EXPECT_TRUE(reported);
}

TEST_F(MacSyncWaitTest, InvalidSignalFailsWithItsName)
{
    VeyrSyncSignal invalid;
    EXPECT_EQ(thrownText([&] { invalid.waitForSignal(10ms); }), "Sync signal INVALID failed to wait: Invalid handle");
    EXPECT_FALSE(invalid.isWaiting());
}

} // namespace
