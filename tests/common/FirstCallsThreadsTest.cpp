// The configuration store and the logger made at once by a process's first calls: a thread
// that writes a setting (making the store, whose load report is logged from a thread of its own,
// and the per-user directory, whose making is logged under the store's lock), a thread that logs
// its first line (making the logger, which reads its settings from the store) and a thread that
// reads a setting. Each round starts a process of its own (support/ChildProcess.h), in which
// nothing of the library has been made yet; under ThreadSanitizer a lock order that can deadlock
// ends the process, though the round did not deadlock. And the first line such a process's
// sink and collector receive, whichever thread logs first.
// ctest-labels: threads
#include "LogChildChecks.h"

#include "common/Config.h"
#include "common/Log.h"

#include "support/ChildProcess.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace Veyr;

namespace {

constexpr char kFirstCallsVariable[] = "VEYR_TEST_FIRST_CALLS";

void writeSetting() { Config<ConfigKeys::runtimeIPCPort>::set("$VEYR$FirstCalls"); }

void logLine() { Log(LogLevel::Debug) << "a first call's line"; }

void readSetting() { (void)Config<ConfigKeys::logSendPort>::value(); }

// The calls each thread makes first, all threads released at once.
std::vector<std::vector<std::function<void()>>> threadsOf(const std::string& kind)
{
    if (kind == "write")
        return {{writeSetting, logLine}};
    if (kind == "write-log")
        return {{writeSetting}, {logLine}};
    if (kind == "log-read-write")
        return {{logLine}, {readSetting}, {writeSetting}};
    return {};
}

// Runs each thread's calls, all threads released at once; false when the case has none.
bool runAtOnce(const std::vector<std::vector<std::function<void()>>>& calls)
{
    if (calls.empty())
        return false;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto& ofThread : calls) {
        threads.emplace_back([&go, &ofThread] {
            while (!go)
                std::this_thread::yield();
            for (const auto& call : ofThread)
                call();
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    return true;
}

VEYR_CHILD_MAIN(FirstCalls)
{
    const char* kind = std::getenv(kFirstCallsVariable);
    VeyrTest::answerParent(runAtOnce(threadsOf(kind ? kind : "")) ? "done" : "no such case");
}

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
    const char* kind = std::getenv(kFirstCallsVariable);
    if (!runAtOnce(firstLinesOf(kind ? kind : ""))) {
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

// Pins the logger's creation lock held while the logger read its settings from the store: the
// store's making and its writes log under the store's locks, so a thread making the logger and
// one making or writing the store could each wait for the other.
TEST(FirstCallsTest, TheStoreAndTheLoggerMadeAtOnceWaitForNeitherOther)
{
    struct Case {
        const char* kind;
        int rounds;
    };
    for (const Case& c : {Case{"write", 3}, Case{"write-log", 6}, Case{"log-read-write", 6}}) {
        for (int round = 0; round < c.rounds; ++round) {
            VeyrTest::ChildProcess process("FirstCalls", {std::string(kFirstCallsVariable) + "=" + c.kind});
            const std::string answer = process.answer(60000);
            if (answer.empty() && process.pid() > 0)
                ::kill(process.pid(), SIGKILL);
            EXPECT_EQ(answer, "done") << c.kind << ", round " << round;
            EXPECT_EQ(process.wait(), 0) << c.kind << ", round " << round;
        }
    }
}

// Pins the logger's first line sent after its creation lock, where another thread's first line
// (the store's load report, above all) could reach the sink and the collector before it.
TEST(FirstCallsTest, NewLogClientIsTheFirstLineOfTheSinkAndOfTheCollector)
{
    constexpr int kRounds = 8;
    for (const char* kind : {"lines", "read-line"}) {
        int sinkFirst = 0;
        int collectorFirst = 0;
        for (int round = 0; round < kRounds; ++round) {
            VeyrTest::Collector collector;
            VeyrTest::ChildProcess process(
                "FirstLines", {std::string(kFirstCallsVariable) + "=" + kind, collector.portSetting()});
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
