// ctest-labels: unit threads
#include "client/analytics/AnalyticsSession.h"

#include "client/analytics/AnalyticsEventFile.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FreshProcess.h"
#include "support/HeapInUse.h"
#include "support/HoldingLogCapture.h"
#include "support/LogCapture.h"

#include "common/Config.h"
#include "support/TestEnv.h"
#include "client/analytics/SessionFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <vector>


using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Each test runs in a fresh process: the install identifier, the event files in HOME and the
// settings a test changes belong to the process.
class AnalyticsSessionThreadsTest : public ::testing::Test {
protected:
    explicit AnalyticsSessionThreadsTest(const char* interval = "0")
    {
        Veyr::Config<Veyr::ConfigKeys::analyticsSessionUpdateIntervalMS>::set(std::stoi(interval));
    }

    AnalyticsSession& session() { return manager_->getOrCreate<AnalyticsSession>(); }
    void endSession() { manager_.reset(); }

    // Waits for the next file(s) to appear; empty when none came.
    std::vector<EventBatch> nextFiles()
    {
        std::vector<EventBatch> batches;
        eventually([&] {
            batches = files_.takeNew();
            return !batches.empty();
        });
        return batches;
    }

    HoldingLogCapture log_;
    std::unique_ptr<AppLifecycleManager> manager_ = std::make_unique<AppLifecycleManager>(false);
    EventFiles files_;
};

class AnalyticsGeneratorTest : public AnalyticsSessionThreadsTest {
protected:
    AnalyticsGeneratorTest() : AnalyticsSessionThreadsTest("1") {}
};

// A regular file where the writer must make its "tmp" directory fails every write until removed.
std::string blockWrites()
{
    const std::string blocker = analyticsPath() + "/tmp";
    ::rmdir(blocker.c_str());
    std::FILE* file = std::fopen(blocker.c_str(), "w");
    EXPECT_NE(file, nullptr);
    if (file)
        std::fclose(file);
    return blocker;
}

std::vector<std::string> counts(const EventBatch& batch)
{
    std::vector<std::string> result;
    for (const auto& event : batch)
        if (event.name == "SessionUpdate")
            result.push_back(event.params.at("Count"));
    return result;
}

// One session's life on the clock: a flush writes at once, an empty one writes nothing, a batch
// waits 2 s from its first event for company, and the end of the session writes the rest. The
// test's events go half-way between the generator's updates, placed on the generator's own
// schedule as the events' durations since the session began give it, not on the time the test
// happened to see its first update written.
TEST_F(AnalyticsGeneratorTest, BatchesFollowFlushesTheirDeadlineAndTheSessionsEnd)
{
    VeyrTest::inFreshProcess([&] {
        const auto before = Clock::now();
        session();
        // The updates written so far, by count; each drain flushes until one of them is.
        std::map<long, Event> updates;
        auto drainThrough = [&](long count) {
            return eventually([&] {
                session().requestFlush();
                for (const auto& batch : files_.takeNew())
                    for (const auto& event : batch)
                        if (event.name == "SessionUpdate")
                            updates.emplace(std::stol(event.params.at("Count")), event);
                return updates.count(count) != 0;
            });
        };
        // The generator records Count 0 as soon as it runs, while the session is made, and each
        // later update a whole second after it, so never before `before` plus its count in
        // seconds. A's flushes need room before the next one.
        ASSERT_TRUE(drainThrough(0));
        long seen = updates.rbegin()->first;
        while (Clock::now() + 600ms > before + (seen + 1) * 1s) {
            ASSERT_LT(seen, 10) << "the updates are never written in time";
            ASSERT_TRUE(drainThrough(seen + 1));
            seen = updates.rbegin()->first;
        }
        const auto recordingA = Clock::now();
        session().recordEvent("A");
        const auto flushStart = Clock::now();
        session().requestFlush();
        EXPECT_LT(Clock::now() - flushStart, 500ms);
        auto flushed = files_.takeNew();
        ASSERT_EQ(flushed.size(), 1u);
        EXPECT_EQ(eventNames(flushed[0]), (std::vector<std::string>{"A"}));
        session().requestFlush();
        EXPECT_TRUE(files_.takeNew().empty()) << "a flush with nothing queued wrote a file";

        // An event's duration is read as its recording begins: A's gives the session's start, and
        // Count 0's the generator's, on this clock (to a few milliseconds).
        const auto duration = [](const Event& event) { return std::stol(event.params.at("_sessionDur")); };
        const auto sessionStart = recordingA - std::chrono::milliseconds(duration(flushed[0].front()));
        const auto due = [&](long count) {
            return sessionStart + std::chrono::milliseconds(duration(updates.at(0))) + count * 1s;
        };
        // The timeline starts at the next update, written out on its own, so that B opens a batch.
        const long first = seen + 1;
        std::this_thread::sleep_until(due(first));
        ASSERT_TRUE(drainThrough(first));
        ASSERT_EQ(updates.rbegin()->first, first);
        const auto start = due(first);

        // B opens a batch due at 2.5 s, between the updates of 2 s and 3 s.
        std::this_thread::sleep_until(start + 500ms);
        session().recordEvent("B");
        const auto opened = Clock::now();
        std::this_thread::sleep_until(start + 1500ms);
        session().recordEvent("C");
        std::this_thread::sleep_until(start + 2300ms);
        EXPECT_TRUE(files_.takeNew().empty()) << "a batch was written before its deadline";
        const auto batched = nextFiles();
        EXPECT_GE(Clock::now() - opened, 1900ms);
        ASSERT_EQ(batched.size(), 1u);
        EXPECT_EQ(eventNames(batched[0]), (std::vector<std::string>{"B", "SessionUpdate", "C", "SessionUpdate"}));
        EXPECT_EQ(counts(batched[0]), (std::vector<std::string>{std::to_string(first + 1), std::to_string(first + 2)}));
        // Each update is recorded on its period, no earlier.
        for (const auto& event : batched[0])
            if (event.name == "SessionUpdate") {
                const long count = std::stol(event.params.at("Count"));
                EXPECT_GE(duration(event), count * 1000);
                EXPECT_LT(duration(event), duration(updates.at(0)) + count * 1000 + 500);
            }

        std::this_thread::sleep_until(start + 2600ms);
        session().recordEvent("D");
        std::this_thread::sleep_until(start + 3500ms);
        endSession(); // long before D's deadline
        const auto last = files_.takeNew();
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(eventNames(last[0]), (std::vector<std::string>{"D", "SessionUpdate"}));
        EXPECT_EQ(counts(last[0]), (std::vector<std::string>{std::to_string(first + 3)}));
        EXPECT_EQ(threadNames().count("AnalyticsThread"), 0u);
        EXPECT_EQ(threadNames().count("AnalyticsGenEve"), 0u);
    }, [&] { endSession(); });
}

TEST_F(AnalyticsSessionThreadsTest, FailedWriteIsRetriedWithLaterEventsAndLostOnlyAtShutdown)
{
    VeyrTest::inFreshProcess([&] {
        session();
        const std::string blocker = blockWrites();

        session().recordEvent("A");
        session().requestFlush(); // answered although the write failed
        const auto failedAt = Clock::now();
        EXPECT_TRUE(eventually([&] {
            for (const auto& line : log_.lines())
                if (line.first == LogLevel::Error && line.second.rfind("Unable to write analytics file: ", 0) == 0)
                    return true;
            return false;
        }));
        session().recordEvent("B");
        ASSERT_EQ(std::remove(blocker.c_str()), 0);
        std::this_thread::sleep_until(failedAt + 700ms);
        EXPECT_TRUE(files_.takeNew().empty()) << "retried before its second";

        const auto retried = nextFiles();
        ASSERT_EQ(retried.size(), 1u);
        EXPECT_EQ(eventNames(retried[0]), (std::vector<std::string>{"A", "B"}));
        EXPECT_LT(Clock::now() - failedAt, 1900ms) << "the retry waited for a fresh batch deadline";

        // At shutdown the worker tries twice, then gives the batch up.
        blockWrites();
        session().recordEvent("C");
        session().recordEvent("D");
        endSession();
        EXPECT_TRUE(log_.contains(LogLevel::Error, "Loosing 2 events!"));
        EXPECT_TRUE(files_.takeNew().empty());
    }, [&] { endSession(); });
}

// A batch of 65536 events used to be refused whole by the writer on every attempt.
TEST_F(AnalyticsSessionThreadsTest, EventsPiledUpBeyondOneFileLandInTwoFilesInOrder)
{
    VeyrTest::inFreshProcess([&] {
        // The worker held in its write of a first batch keeps the whole burst in the queue,
        // however long recording it takes; failing writes would hold only a bounded part of it.
        // Its Debug lines are asked for, in the store, before it starts. While it is held the
        // store's write that takes them back logs a line that waits for the held one: it is made
        // on a thread of its own, and recording, which then logs nothing, starts once the store
        // reads it.
        Config<ConfigKeys::analyticsLogging>::set(true);
        session();
        // The worker logs this line before it writes a file.
        log_.holdNext(LogLevel::Debug, "Writing ");
        session().recordEvent("opening");
        ASSERT_TRUE(log_.waitUntilHeld()) << "the first batch was not written";
        std::thread loggingOff([] { Config<ConfigKeys::analyticsLogging>::set(false); });
        const bool off = eventually([] { return !Config<ConfigKeys::analyticsLogging>::value(); });
        if (!off) {
            log_.release();
            loggingOff.join();
            FAIL() << "the store never read the key as off";
        }
        constexpr int kEvents = 65536;
        for (int i = 0; i < kEvents; ++i)
            session().recordEvent("burst", "i", std::to_string(i));
        log_.release();
        loggingOff.join();
        endSession();

        auto batches = files_.takeNew();
        ASSERT_EQ(batches.size(), 3u);
        std::sort(batches.begin(), batches.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        EXPECT_EQ(batches[0].size(), 65535u);
        ASSERT_EQ(batches[1].size(), 1u);
        ASSERT_EQ(batches[2].size(), 1u);
        if (batches[1].front().name == "opening") // names are random: order by content
            std::swap(batches[1], batches[2]);
        EXPECT_EQ(eventNames(batches[2]), std::vector<std::string>{"opening"});
        int expected = 0;
        for (size_t b = 0; b < 2; ++b)
            for (const auto& event : batches[b])
                ASSERT_EQ(event.params.at("i"), std::to_string(expected++));
    }, [&] { endSession(); });
}

// Every event recorded from several threads lands exactly once while the generator records,
// the worker writes, and other threads flush and add standard parameters.
TEST_F(AnalyticsGeneratorTest, ConcurrentUseLosesAndDuplicatesNothing)
{
    VeyrTest::inFreshProcess([&] {
        session();
        constexpr int kRecorders = 4;
        constexpr int kPerRecorder = 300;
        std::atomic<bool> recording{true};
        std::vector<std::thread> threads;
        for (int t = 0; t < kRecorders; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerRecorder; ++i) {
                    session().recordEvent("work", "id", std::to_string(t * kPerRecorder + i));
                    if (i % 50 == 0)
                        std::this_thread::sleep_for(5ms);
                }
            });
        threads.emplace_back([&] {
            for (int i = 0; recording; ++i) {
                session().addStandardParam("std" + std::to_string(i % 5), std::to_string(i));
                std::this_thread::sleep_for(1ms);
            }
        });
        threads.emplace_back([&] {
            while (recording) {
                session().requestFlush();
                std::this_thread::sleep_for(100ms);
            }
        });
        for (int t = 0; t < kRecorders; ++t)
            threads[t].join();
        std::this_thread::sleep_for(1200ms); // one more update
        recording = false;
        threads[kRecorders].join();
        threads[kRecorders + 1].join();
        endSession();

        std::vector<int> seen(kRecorders * kPerRecorder, 0);
        std::vector<std::string> updates;
        for (const auto& batch : files_.takeNew())
            for (const auto& event : batch) {
                if (event.name == "work")
                    ++seen.at(std::stoi(event.params.at("id")));
                else
                    updates.push_back(event.params.at("Count"));
            }
        for (size_t id = 0; id < seen.size(); ++id)
            ASSERT_EQ(seen[id], 1) << "event " << id;
        ASSERT_GE(updates.size(), 2u);
        std::sort(updates.begin(), updates.end(), [](const auto& a, const auto& b) { return std::stoi(a) < std::stoi(b); });
        for (size_t i = 0; i < updates.size(); ++i)
            EXPECT_EQ(updates[i], std::to_string(i));
    }, [&] { endSession(); });
}

// The child processes below work in the parent's home, named by this variable, instead of the
// fresh one every test process gets.
constexpr char kSharedHomeVariable[] = "ANALYTICS_TEST_SHARED_HOME";

std::vector<std::string> sharedHomeEnvironment()
{
    return {std::string(kSharedHomeVariable) + "=" + std::getenv("HOME"),
            "VEYR_ANALYTICS_SESSION_UPDATE_INTERVAL_MS=0"};
}

void useSharedHome()
{
    if (const char* home = std::getenv(kSharedHomeVariable))
        VeyrTest::setEnv("HOME", home);
}

// The Warnings that say events are being dropped (a slow flush has a Warning of its own).
size_t droppingWarnings(const LogCapture& log)
{
    size_t warnings = 0;
    for (const auto& line : log.lines())
        if (line.first == LogLevel::Warning && line.second.find("dropping the oldest events") != std::string::npos)
            ++warnings;
    return warnings;
}

constexpr int kFloodEvents = 8000;
constexpr size_t kFloodValueBytes = 4000;

// Two stretches of a full disk (the file-size limit at 0, as a full disk cuts a write), each
// flooded with events far beyond what the worker may hold, each followed by the limit lifted.
VEYR_CHILD_MAIN(fullDiskChild)
{
    useSharedHome();
    LogCapture log;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lifted{};
    ::getrlimit(RLIMIT_FSIZE, &lifted);
    rlimit full = lifted;
    full.rlim_cur = 0;
    auto manager = std::make_unique<AppLifecycleManager>(false);
    AnalyticsSession& session = manager->getOrCreate<AnalyticsSession>(); // makes "installid"
    const std::string padding(kFloodValueBytes, 'p');
    for (int episode = 0; episode < 2; ++episode) {
        std::string command;
        std::getline(std::cin, command);
        ::setrlimit(RLIMIT_FSIZE, &full);
        const size_t base = heapInUse();
        size_t peak = base;
        // A write fails first, so what follows is held for the next try.
        session.recordEvent("flood", "i", "first");
        session.requestFlush();
        for (int i = 0; i < kFloodEvents; ++i) {
            session.recordEvent("flood", "i", std::to_string(episode * kFloodEvents + i), "pad", padding);
            if (i % 64 == 0)
                peak = std::max(peak, heapInUse());
        }
        session.requestFlush(); // a failed try, which reports what was dropped
        peak = std::max(peak, heapInUse());
        const bool warned = eventually([&] { return droppingWarnings(log) >= static_cast<size_t>(episode + 1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // one more failed try
        ::setrlimit(RLIMIT_FSIZE, &lifted);
        session.requestFlush();
        answerParent("grown " + std::to_string(peak > base ? peak - base : 0) + " warned " +
                     std::to_string(warned) + " warnings " + std::to_string(droppingWarnings(log)));
    }
    manager.reset();
}

// A full disk used to keep every failed event in memory without end: tens of megabytes a second
// under a steady flow of events.
TEST_F(AnalyticsSessionThreadsTest, FullDiskHoldsABoundedBacklogWithOneWarningPerStretch)
{
    ChildProcess child("fullDiskChild", sharedHomeEnvironment());
    int expectedNext = 0;
    for (int episode = 0; episode < 2; ++episode) {
        SCOPED_TRACE("stretch " + std::to_string(episode));
        child.send("fill");
        const std::string answer = child.answer(120000);
        std::istringstream fields(answer);
        std::string word;
        size_t grown = 0;
        int warned = 0;
        size_t warnings = 0;
        fields >> word >> grown >> word >> warned >> word >> warnings;
        ASSERT_FALSE(answer.empty()) << "no answer within 120 s";
        EXPECT_LE(grown, 16u * 1024 * 1024 + 2u * 1024 * 1024) << answer;
        EXPECT_TRUE(warned) << answer;
        EXPECT_EQ(warnings, static_cast<size_t>(episode + 1)) << "one Warning per stretch: " << answer;

        // Writes resume with the newest events, in order; the oldest went.
        std::vector<int> written;
        ASSERT_TRUE(eventually([&] {
            for (const auto& batch : files_.takeNew())
                for (const auto& event : batch)
                    if (event.params.at("i") != "first")
                        written.push_back(std::stoi(event.params.at("i")));
            return !written.empty() && written.back() == (episode + 1) * kFloodEvents - 1;
        })) << "the last event was not written after the limit was lifted";
        std::sort(written.begin(), written.end());
        EXPECT_GT(written.front(), expectedNext) << "nothing was dropped";
        EXPECT_GT(written.size(), 1000u) << "too little was kept";
        for (size_t i = 1; i < written.size(); ++i)
            ASSERT_EQ(written[i], written[i - 1] + 1) << "the kept events are not the newest run";
        expectedNext = (episode + 1) * kFloodEvents;
    }
    EXPECT_EQ(child.wait(), 0);
}

// Ready for the session but for the identifier; then all start at the moment the parent names
// (nanoseconds on the monotonic clock, which every process shares), so their starts overlap.
VEYR_CHILD_MAIN(startTogetherChild)
{
    useSharedHome();
    analyticsDirectory(true);
    auto manager = std::make_unique<AppLifecycleManager>(false);
    answerParent("ready");
    long long startNs = 0;
    std::cin >> startNs;
    const timespec start{static_cast<time_t>(startNs / 1000000000), static_cast<long>(startNs % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &start, nullptr) == EINTR) {
    }
    manager->getOrCreate<AnalyticsSession>().recordEvent("Started");
    manager.reset(); // writes the event
    answerParent("done");
}

// Processes starting together on a new install each used to make and keep an identifier of
// their own, while "installid" held the last one renamed into place.
TEST_F(AnalyticsSessionThreadsTest, ProcessesStartingTogetherRecordTheOneInstallIdentifier)
{
    constexpr int kProcesses = 16;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& name : directoryEntries(analyticsPath()))
            std::remove((analyticsPath() + "/" + name).c_str());
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (int i = 0; i < kProcesses; ++i)
            children.push_back(std::make_unique<ChildProcess>("startTogetherChild", sharedHomeEnvironment()));
        for (auto& child : children)
            ASSERT_EQ(child->answer(60000), "ready");
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long startNs = (now.tv_sec + 1) * 1000000000LL + now.tv_nsec;
        for (auto& child : children)
            child->send(std::to_string(startNs));
        for (auto& child : children) {
            EXPECT_EQ(child->answer(60000), "done");
            EXPECT_EQ(child->wait(), 0);
        }

        std::set<std::string> recorded;
        size_t events = 0;
        for (const auto& batch : files_.takeNew())
            for (const auto& event : batch) {
                recorded.insert(event.params.at("_instId"));
                ++events;
            }
        EXPECT_EQ(events, static_cast<size_t>(kProcesses));
        EXPECT_EQ(recorded, std::set<std::string>{readWholeFile(analyticsPath() + "/installid")});
    }
}

} // namespace
