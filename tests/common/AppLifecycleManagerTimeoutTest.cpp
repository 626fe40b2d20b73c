// The slow ends of a lifecycle manager: the exit watchdog and the delayed terminator end the
// process abnormally, in a death-test child.
// ctest-labels: slow threads
#include "common/AppLifecycleManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace Veyr;
using namespace std::chrono_literals;

namespace {
// The clock is steady, so a change of the system time during the wait cannot bend the measured
// span.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

// The registered thread never ends, so the manager's destructor, run at the end of the inner
// block, cannot finish joining it. The child must then die with "Exit timeout!" on its standard
// error.
TEST(AppLifecycleManagerTimeoutTest, WatchdogEndsAStuckShutdown)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_DEATH(
        {
            AppLifecycleManager manager(false);
            manager.ensureThreadExit(std::thread([] {
                for (;;)
                    std::this_thread::sleep_for(1s);
            }));
        },
        "Exit timeout!");
    // Only a lower bound is checked, so a slow machine cannot fail it.
    EXPECT_GE(secondsSince(start), 10.0);
}

TEST(AppLifecycleManagerTimeoutTest, ForceTerminateEndsTheProcessAfterFiveSeconds)
{
    auto start = std::chrono::steady_clock::now();
    // A death test needs an abnormal end: if nothing fired within 60 s, exit(0) would fail it. The
    // empty pattern accepts whatever was printed.
    EXPECT_DEATH(
        {
            AppLifecycleManager manager(false);
            manager.forceTerminateAfterDelay();
            std::this_thread::sleep_for(60s);
            std::exit(0);
        },
        "");
    EXPECT_GE(secondsSince(start), 5.0);
}

TEST(AppLifecycleManagerTimeoutTest, ForceTerminateDoesNotOutliveAnEarlierExit)
{
    // _Exit runs no destructors, so the pending terminator alone could spoil code 0.
    EXPECT_EXIT(
        {
            AppLifecycleManager manager(false);
            manager.forceTerminateAfterDelay();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
