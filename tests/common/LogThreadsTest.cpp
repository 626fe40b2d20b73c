// The log on threads other than the main one, up to their exit.
// ctest-labels: unit threads
#include "common/Log.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Veyr;

// Pins the use of a thread's kept buffer after the thread's exit has destroyed it.
TEST(LogThreads, DestructorRunAtThreadExitLogsAfterTheKeptBufferIsGone)
{
    VeyrTest::LogCapture capture;
    std::thread([] {
        struct LateLogger {
            ~LateLogger() { Log(LogLevel::Debug) << "from the thread's exit"; }
        };
        // Made before the thread's first Log, so destroyed after the buffer that Log leaves.
        thread_local LateLogger late;
        (void)late;
        Log(LogLevel::Debug) << "on the thread";
    }).join();
    EXPECT_TRUE(capture.contains(LogLevel::Debug, "on the thread"));
    EXPECT_TRUE(capture.contains(LogLevel::Debug, "from the thread's exit"));
}
