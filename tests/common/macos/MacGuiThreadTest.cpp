// Work handed to the main loop: who runs it, when the caller gets control back, the order of
// jobs from many threads, and the end of the process when a job fails.
// ctest-labels: threads
#include "common/macos/GuiThread.h"
#include "common/macos/MainLoop.h"
#include "platform/macos/standin/MainLoopControls.h"

#include "support/Eventually.h"
#include "support/Thrown.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Veyr;
using namespace std::chrono_literals;
using VeyrTest::eventually;
using VeyrTest::thrownText;

namespace {

// A gate a job waits at until the test opens it.
class Gate {
public:
    void open() { open_ = true; }
    void pass() const
    {
        while (!open_)
            std::this_thread::sleep_for(1ms);
    }

private:
    std::atomic<bool> open_{false};
};

bool onMainLoop() { return std::this_thread::get_id() == MacStandIn::mainLoopThread(); }

class GuiThreadTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        MacStandIn::drainMainLoop();
        EXPECT_EQ(MacPlatform::HeapBlock::liveCount(), 0) << "every block released once its job ran";
    }
};

TEST_F(GuiThreadTest, WaitingCallFromAWorkerBlocksItUntilTheJobRanOnTheLoop)
{
    Gate gate;
    std::atomic<bool> ranOnLoop{false};
    std::atomic<bool> jobDone{false};
    std::atomic<bool> workerReturned{false};
    std::thread worker([&] {
        runOnGuiThread(
            [&] {
                ranOnLoop = onMainLoop();
                gate.pass();
                jobDone = true;
            },
            true);
        EXPECT_TRUE(jobDone) << "returned before the job finished";
        workerReturned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(workerReturned);
    gate.open();
    worker.join();
    EXPECT_TRUE(ranOnLoop);
    EXPECT_TRUE(workerReturned);
}

TEST_F(GuiThreadTest, CallsMadeOnTheLoopRunWaitingJobsAtOnceAndOthersLater)
{
    std::vector<std::string> order; // touched on the loop only
    runOnGuiThread(
        [&] {
            order.push_back("outer start");
            runOnGuiThread([&] { order.push_back("later"); }, false);
            runOnGuiThread([&] { order.push_back("at once"); }, true);
            order.push_back("outer end");
        },
        true);
    MacStandIn::drainMainLoop();
    EXPECT_EQ(order, (std::vector<std::string>{"outer start", "at once", "outer end", "later"}));
}

TEST_F(GuiThreadTest, JobsThatDoNotWaitReturnAtOnceAndKeepEachThreadsOrder)
{
    constexpr int threads = 4;
    constexpr int jobsPerThread = 200;
    Gate gate;
    // Holds the loop, so that every post below is made while no job can run.
    runOnGuiThread([&] { gate.pass(); }, false);

    std::vector<std::pair<int, int>> seen; // (thread, job), touched on the loop only
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int j = 0; j < jobsPerThread; ++j)
                runOnGuiThread(
                    [&, t, j] {
                        if (running.fetch_add(1) != 0 || !onMainLoop())
                            overlapped = true;
                        seen.emplace_back(t, j);
                        running.fetch_sub(1);
                    },
                    false);
        });
    for (auto& poster : posters)
        poster.join(); // every poster got through with the loop held
    gate.open();
    MacStandIn::drainMainLoop();

    EXPECT_FALSE(overlapped) << "jobs run one at a time, on the loop";
    ASSERT_EQ(seen.size(), static_cast<size_t>(threads * jobsPerThread));
    std::vector<int> next(threads, 0);
    for (const auto& [t, j] : seen) {
        EXPECT_EQ(j, next[t]) << "thread " << t;
        next[t] = j + 1;
    }
}

TEST_F(GuiThreadTest, RefusedHeapCopyThrowsAndRunsNothing)
{
    bool ran = false;
    MacStandIn::refuseHeapBlocks(true);
    const std::string thrown = thrownText([&] { runOnGuiThread([&] { ran = true; }, true); });
    MacStandIn::refuseHeapBlocks(false);
    EXPECT_EQ(thrown.rfind("null ptr of type ", 0), 0u) << thrown;
    EXPECT_FALSE(ran);
}

TEST(GuiThreadDeathTest, FailingJobEndsTheProcessWith123)
{
    struct Case {
        const char* name;
        std::function<void()> job;
        bool wait;
        const char* message;
    } cases[] = {
        {"throwing, waited for", [] { throw std::runtime_error("job broke"); }, true, "job broke"},
        {"throwing, not waited for", [] { throw std::runtime_error("late break"); }, false, "late break"},
        {"empty", std::function<void()>(), true, "bad_function_call"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                // Set in the death test's own fresh process, before it logs.
                VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
                runOnGuiThread(c.job, c.wait);
                // The caller never hears of the failure; the process ends under it.
                std::this_thread::sleep_for(30s);
            },
            ::testing::ExitedWithCode(123), std::string("Fatal error in PerformBlock: ") + c.message);
    }
}

} // namespace
