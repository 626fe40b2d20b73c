// The log: message building, the sink, the console echo and the wire line.
#include "LogChildChecks.h"

#include "common/Config.h"
#include "common/Log.h"

#include "support/ChildProcess.h"
#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Veyr;

namespace {

constexpr char kFirstLinesVariable[] = "VEYR_TEST_FIRST_LINES";

void logLine() { Log(LogLevel::Debug) << "a first call's line"; }

void readSetting() { (void)Config<ConfigKeys::logSendPort>::value(); }

// First lines of several threads at once, or a first read of a setting (whose store's load
// report comes from a thread of the store's) beside a first line.
std::vector<std::vector<std::function<void()>>> firstLinesOf(const std::string& kind)
{
    if (kind == "lines")
        return {{logLine}, {logLine}, {logLine}, {logLine}};
    if (kind == "read-line")
        return {{readSetting}, {logLine}};
    return {};
}

// Answers the first line the sink received (its first 15 characters), once the store's load
// report has come too; then waits for the test's line on standard input, which comes once the
// collector has its first line (the process's socket is never closed, so that lines still
// queued in it when the process ends are lost).
VEYR_CHILD_MAIN(FirstLines)
{
    VeyrTest::LogCapture capture;
    const char* kind = std::getenv(kFirstLinesVariable);
    if (!VeyrTest::runAtOnce(firstLinesOf(kind ? kind : ""))) {
        VeyrTest::answerParent("no such case");
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (capture.lines().size() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto lines = capture.lines();
    VeyrTest::answerParent(lines.empty() ? std::string("no line") : lines[0].second.substr(0, 15));
    std::string done;
    std::getline(std::cin, done);
}

} // namespace

TEST(LogText, AppendFormats)
{
    Details::TextBuilder b;
    const char* nullText = nullptr;
    const void* nullPointer = nullptr;
    b << "s" << std::string("t") << 'c' << -4 << 5u << 6ul << static_cast<unsigned char>(65) << 1.5f << nullText << " "
      << nullPointer << " " << Veyr_ErrorCode_Data_NoUpdate;
    EXPECT_EQ(b.text, "stc-456651.500000nullcharptr nullptr VeyrPublic::ErrorCode::Data_NoUpdate");
    Details::TextBuilder p;
    p << reinterpret_cast<const void*>(0x1234);
    EXPECT_EQ(p.text, "0x1234");
}

TEST(LogLine, TimeDigits)
{
    struct Case {
        uint64_t micros;
        const char* digits;
    } cases[] = {{0, ""}, {1, "B"}, {63, "/"}, {64, "BA"}, {4095, "//"}, {1700000000123456ull, "GCiQYICJA"}};
    for (const auto& c : cases) {
        std::string out;
        Details::appendTimeDigits(out, c.micros);
        EXPECT_EQ(out, c.digits) << c.micros;
    }
}

TEST(LogLine, SerializeMatchesWireFormat)
{
    LogReaderItem item{LogLevel::Warning, "disk_full", "/opt/my_app/run",
                       std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456ull))};
    std::string line;
    serializeLog(line, item);
    EXPECT_EQ(line, "1_lW_e/opt/my\\_app/run_tGCiQYICJA_Mdisk_full");

    item.level = LogLevel::Debug;
    item.executablePath = "C:\\a_b";
    item.message = "x_\\y";
    serializeLog(line, item);
    EXPECT_EQ(line, "1_eC:\\\\a\\_b_tGCiQYICJA_Mx_\\y");

    item.level = LogLevel::Error;
    serializeLog(line, item);
    EXPECT_EQ(line.substr(0, 4), "1_lE");
}

TEST(LogLevels, IndexAndLetter)
{
    EXPECT_EQ(charForLogLevel(LogLevel::Error), 'E');
    EXPECT_EQ(charForLogLevel(LogLevel::Warning), 'W');
    EXPECT_EQ(charForLogLevel(LogLevel::Debug), 'D');
    try {
        indexForLogLevel(static_cast<LogLevel>(3));
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Out of bounds log level 3");
    }
}

TEST(LogShorten, KeepsLastTwenty)
{
    EXPECT_EQ(shorten("abcdefghijklmnopqrstuvwxy"), "fghijklmnopqrstuvwxy");
    EXPECT_EQ(shorten("abcdefghijklmnopqrst"), "abcdefghijklmnopqrst");
}

TEST(LogSink, ReceivesMessagesAndRefusesASecond)
{
    // The log client's opening line comes with the first line of the process: a fresh one.
    VeyrTest::inFreshProcess([&] {
        {
            VeyrTest::LogCapture capture;
            Log(LogLevel::Warning) << "first " << 1;
            { Log empty(LogLevel::Error); }
            auto lines = capture.lines();
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[0].first, LogLevel::Debug);
            EXPECT_EQ(lines[0].second.rfind("New log client 1.0.1 /", 0), 0u) << lines[0].second;
            auto messages = capture.messages();
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], std::make_pair(LogLevel::Warning, std::string("first 1")));
            try {
                VeyrTest::LogCapture second;
                FAIL() << "a second sink registered";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Multiple log sinks created");
            }
            Log(LogLevel::Debug) << "still first";
            EXPECT_TRUE(capture.contains(LogLevel::Debug, "still first"));
        }
        VeyrTest::LogCapture again;
        Log(LogLevel::Error) << "to the new sink";
        EXPECT_TRUE(again.contains(LogLevel::Error, "to the new sink"));
    });
}

// Each Log of a thread starts in the buffer the previous one left: texts of every length in a row,
// and a Log built while another is still open, each arrive exactly as built.
TEST(LogText, ReusedBuffersKeepEachMessageWhole)
{
    VeyrTest::LogCapture capture;
    const std::string longest(5000, 'L'); // larger than a buffer the thread keeps
    const std::string longer = std::string(300, 'l') + "_end";
    Log(LogLevel::Debug) << longest;
    Log(LogLevel::Debug) << longer;
    Log(LogLevel::Warning) << "short";
    Log(LogLevel::Debug) << std::string("moved in");
    {
        Log outer(LogLevel::Error);
        outer << "outer ";
        Log(LogLevel::Debug) << "inner";
        outer << "end";
    }
    Log(LogLevel::Debug) << "after";
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Debug, longest},         {LogLevel::Debug, longer},   {LogLevel::Warning, "short"},
        {LogLevel::Debug, "moved in"},      {LogLevel::Debug, "inner"},  {LogLevel::Error, "outer end"},
        {LogLevel::Debug, "after"}};
    EXPECT_EQ(capture.messages(), expected);
}

TEST(LogEcho, DebugToStdoutWarningToStderr)
{
    VeyrTest::inFreshProcess([&] {
        VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Log(LogLevel::Debug) << "hello";
        Log(LogLevel::Warning) << "careful";
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("hello\n"), std::string::npos);
        EXPECT_EQ(out.find("careful"), std::string::npos);
        EXPECT_EQ(err, "careful\n");
    });
}

TEST(LogEcho, EmptyFirstLogCreatesNothing)
{
    VeyrTest::inFreshProcess([&] {
        VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
        testing::internal::CaptureStdout();
        { Log empty(LogLevel::Debug); }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    });
}

TEST(LogShutdownDeathTest, AfterLoggerDestroyedGoesToStderr)
{
    EXPECT_EXIT(
        {
            // Made before the logger, so destroyed after it.
            static struct LateLogger {
                ~LateLogger() { Log(LogLevel::Warning) << "x"; }
            } late;
            (void)late;
            Log(LogLevel::Debug) << "bring the logger up";
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Not sending log: 1 x");
}

// Pins the logger's first line sent after its creation lock, where another thread's first line
// (the store's load report, above all) could reach the sink and the collector before it. Not
// labelled threads: under ThreadSanitizer a collector that receives brings reports from inside
// ZeroMQ's own hand-over of queued lines to its I/O thread.
TEST(LogFirstLine, NewLogClientComesFirstToTheSinkAndTheCollectorWhicheverThreadLogsFirst)
{
    constexpr int kRounds = 8;
    for (const char* kind : {"lines", "read-line"}) {
        int sinkFirst = 0;
        int collectorFirst = 0;
        for (int round = 0; round < kRounds; ++round) {
            VeyrTest::Collector collector;
            VeyrTest::ChildProcess process(
                "FirstLines", {std::string(kFirstLinesVariable) + "=" + kind, collector.portSetting()});
            const std::string answer = process.answer(60000);
            if (answer.empty() && process.pid() > 0)
                ::kill(process.pid(), SIGKILL);
            const std::string line = collector.nextLine(std::chrono::seconds(30));
            process.send("done");
            EXPECT_EQ(answer, "New log client ") << kind << ", round " << round;
            EXPECT_NE(line.find("_MNew log client "), std::string::npos) << kind << ", round " << round << ": " << line;
            EXPECT_EQ(process.wait(), 0) << kind << ", round " << round;
            sinkFirst += answer == "New log client " ? 1 : 0;
            collectorFirst += line.find("_MNew log client ") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(sinkFirst, kRounds) << kind << ": the sink's first line was the client's";
        EXPECT_EQ(collectorFirst, kRounds) << kind << ": the collector's first line was the client's";
    }
}
