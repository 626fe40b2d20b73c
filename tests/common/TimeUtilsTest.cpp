// Time stamps, the frame-interval calculator, the scoped timer and the once-per-process flag.
#include "common/DoOnce.h"
#include "common/HighPerformanceTimerRequest.h"
#include "common/TimeUtils.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// ctest-labels: unit threads

using namespace Veyr;
using namespace std::chrono;

// Checks the time helpers: the microsecond clock, time formatting, frame steps, the logging timer,
// the timer-interval requests and the once-only flag. Frame steps are fed made-up time points, so
// their results are exact, while tests on the real clock check just bounds or the form of the
// text. Several helpers show their work only in the log, which a capture object collects from its
// creation on. The report of a negative step is given once per process, so its test needs a
// process in which nothing has caused it before.
TEST(TimeUtils, MicrosecondTimestampFollowsTheEpochAndNeverGoesBack)
{
    int64_t wall = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    int64_t first = getMicrosecondTimestamp();
    // Allows five seconds between the two clocks, as they need not agree exactly.
    EXPECT_LT(std::llabs(first - wall), 5 * 1000 * 1000);
    int64_t previous = first;
    for (int i = 0; i < 10000; ++i) {
        int64_t t = getMicrosecondTimestamp();
        // Equal stamps are fine, since two calls can fall within one microsecond.
        ASSERT_GE(t, previous);
        previous = t;
    }
}

TEST(TimeUtils, FormatTimeStr)
{
    EXPECT_EQ(formatTimeStr("%%"), "%");
    // strftime() returns 0 for an empty result as well as for a buffer that is too small, so a
    // helper built on it must tell the two apart or keep growing the buffer.
    EXPECT_EQ(formatTimeStr(""), "");
    std::string year = formatTimeStr("%Y");
    ASSERT_EQ(year.size(), 4u);
    EXPECT_GE(std::stoi(year), 2024);
    // Longer than a first guess at the size.
    EXPECT_EQ(formatTimeStr(std::string(1000, 'x')), std::string(1000, 'x'));
}

TEST(DtCalculator, Steps)
{
    VeyrTest::LogCapture capture;
    DtCalculator dt;
    system_clock::time_point t0(seconds(1700000000));
    // The first call has no earlier time to compare with and returns the third argument, the
    // default step.
    EXPECT_EQ(dt.update(t0, 50000, 16000), 16000);
    EXPECT_EQ(dt.update(t0, 50000, 16000), 0);
    EXPECT_EQ(dt.update(t0 + microseconds(10000), 50000, 16000), 10000);
    EXPECT_EQ(dt.update(t0 + microseconds(10000) + nanoseconds(1999), 50000, 16000), 1); // truncated
    // Mirrors the time last given to the calculator, so that the next steps can be stated relative
    // to it.
    auto last = t0 + microseconds(10000) + nanoseconds(1999);
    // 80 ms is 80000 us, cut to the limit of 50000 given as the second argument.
    EXPECT_EQ(dt.update(last + milliseconds(80), 50000, 16000), 50000);
    last += milliseconds(80);
    EXPECT_TRUE(capture.messages().empty());

    // Less than a microsecond back is no step and no report.
    EXPECT_EQ(dt.update(last - nanoseconds(999), 50000, 16000), 0);
    last -= nanoseconds(999);
    EXPECT_TRUE(capture.messages().empty());

    // Two whole microseconds back still returns 0, but this time it is reported as an error.
    EXPECT_EQ(dt.update(last - microseconds(2), 50000, 16000), 0);
    last -= microseconds(2);
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, LogLevel::Error);
    EXPECT_EQ(messages[0].second.rfind("Negative dt: -2us, now: ", 0), 0u) << messages[0].second;
    EXPECT_NE(messages[0].second.find("us, lastUpdate: "), std::string::npos);
    EXPECT_NE(messages[0].second.find("us, actualTime: "), std::string::npos);

    // Once per process, also from another calculator.
    DtCalculator other;
    other.update(t0, 50000, 16000);
    EXPECT_EQ(other.update(t0 - seconds(1), 50000, 16000), 0);
    EXPECT_EQ(capture.messages().size(), 1u);
}

TEST(SimpleTimer, LogsElapsedMicroseconds)
{
    VeyrTest::LogCapture capture;
    { SimpleTimer timer("frame"); }
    // The timer logs from its destructor, so its inner scope must end before the messages are
    // read.
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, LogLevel::Warning);
    const std::string& text = messages[0].second;
    ASSERT_EQ(text.rfind("Timer frame: ", 0), 0u) << text;
    ASSERT_EQ(text.substr(text.size() - 2), "us");
    // "Timer frame: " has 13 characters and "us" has 2, so "Timer frame: 42us" leaves "42".
    std::string number = text.substr(13, text.size() - 15);
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << text;
}

TEST(HighPerformanceTimerRequest, SmallestLiveIntervalIsInForce)
{
    VeyrTest::LogCapture capture;
    auto five = std::make_unique<HighPerformanceTimerRequest>(5);
    auto two = std::make_unique<HighPerformanceTimerRequest>(2);
    // Logs nothing, because 2 is already in force.
    auto alsoTwo = std::make_unique<HighPerformanceTimerRequest>(2);
    alsoTwo.reset(); // the smallest is unchanged: nothing to say
    // With the last request for 2 gone, the interval goes back to 5; releasing that one then
    // clears it.
    two.reset();
    five.reset();
    // Zero is raised to 1 with a warning.
    auto zero = std::make_unique<HighPerformanceTimerRequest>(0);
    EXPECT_EQ(zero->interval(), 1);
    zero.reset();
    std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Debug, "Setting timer interval to: 5"}, {LogLevel::Debug, "Setting timer interval to: 2"},
        {LogLevel::Debug, "Setting timer interval to: 5"}, {LogLevel::Debug, "Clearing timer interval"},
        {LogLevel::Warning, "Invalid timer interval: 0"},  {LogLevel::Debug, "Setting timer interval to: 1"},
        {LogLevel::Debug, "Clearing timer interval"},
    };
    EXPECT_EQ(capture.messages(), expected);
}

TEST(DoOnce, TrueOnceAcrossThreadsPerCallSite)
{
    // The type is the key of the flag, so a local struct gives this test a flag of its own.
    struct Site {};
    std::atomic<int> trues{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (DoOnce<Site>())
                    ++trues;
        });
    for (auto& t : threads)
        t.join();
    // Of 8000 calls from eight threads, exactly one may win.
    EXPECT_EQ(trues.load(), 1);
    struct OtherSite {};
    EXPECT_TRUE(DoOnce<OtherSite>());
    EXPECT_FALSE(DoOnce<OtherSite>());
}
