// Trace hooks and the frame-rate counter.
#include "common/Trace.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace Veyr;
using namespace std::chrono;

// Checks the range of wait results the trace hook accepts, and when the frame counter writes its
// line. The counter is given its times, so no test has to wait.
TEST(Trace, WaitResultRange)
{
    // 4 is the last value accepted; 5 throws.
    EXPECT_NO_THROW(Trace::logWaitForRenderPose_End(static_cast<WaitResult>(4), 0));
    try {
        Trace::logWaitForRenderPose_End(static_cast<WaitResult>(5), 0);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid wait result: 5");
    }
    Trace::Headset::logGetIOD();
}

TEST(FramesPerNSeconds, ReportsOncePerPeriod)
{
    VeyrTest::LogCapture capture;
    FramesPerNSeconds fps("CompositorClient", 5000);
    system_clock::time_point start(seconds(1000));
    fps.update(start); // starts the clock, counts nothing
    for (int i = 1; i <= 449; ++i)
        fps.update(start + microseconds(i * 11111));
    // Exactly one period after the start writes nothing.
    fps.update(start + milliseconds(5000));
    // The period must be exceeded, not just reached.
    EXPECT_TRUE(capture.messages().empty());
    fps.update(start + milliseconds(5003));
    auto lines = capture.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::Debug);
    // 449 updates in the loop plus the two after it make 451; 451 / 5.003 is about 90.1.
    EXPECT_EQ(lines[0].second, "CompositorClient: 451 frames in 5.003000 seconds: 90 fps");
    EXPECT_EQ(fps.count, 0.0f);
}
