// ctest-labels: unit threads
#include "client/analytics/AnalyticsSession.h"

#include "support/Eventually.h"
#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "client/analytics/SessionFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
        ::setenv("VEYR_ANALYTICS_SESSION_UPDATE_INTERVAL_MS", interval, 1);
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

    LogCapture log_;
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
// waits 2 s from its first event for company, and the end of the session writes the rest.
TEST_F(AnalyticsGeneratorTest, BatchesFollowFlushesTheirDeadlineAndTheSessionsEnd)
{
    VeyrTest::inFreshProcess([&] {
        // The generator records Count 0 as soon as it runs; the timeline starts from there.
        ASSERT_TRUE(eventually([&] {
            session().requestFlush();
            for (const auto& batch : files_.takeNew())
                if (counts(batch) == std::vector<std::string>{"0"})
                    return true;
            return false;
        }));
        const auto start = Clock::now();
        session().recordEvent("A");
        const auto flushStart = Clock::now();
        session().requestFlush();
        EXPECT_LT(Clock::now() - flushStart, 500ms);
        auto flushed = files_.takeNew();
        ASSERT_EQ(flushed.size(), 1u);
        EXPECT_EQ(eventNames(flushed[0]), (std::vector<std::string>{"A"}));
        session().requestFlush();
        EXPECT_TRUE(files_.takeNew().empty()) << "a flush with nothing queued wrote a file";

        // B opens a batch due at 2.5 s, between the updates of 2 s and 3 s.
        std::this_thread::sleep_until(start + 500ms);
        session().recordEvent("B");
        const auto opened = Clock::now();
        std::this_thread::sleep_until(start + 1700ms);
        session().recordEvent("C");
        std::this_thread::sleep_until(start + 2300ms);
        EXPECT_TRUE(files_.takeNew().empty()) << "a batch was written before its deadline";
        const auto batched = nextFiles();
        EXPECT_GE(Clock::now() - opened, 1900ms);
        ASSERT_EQ(batched.size(), 1u);
        EXPECT_EQ(eventNames(batched[0]), (std::vector<std::string>{"B", "SessionUpdate", "C", "SessionUpdate"}));
        EXPECT_EQ(counts(batched[0]), (std::vector<std::string>{"1", "2"}));
        // Each update is recorded on its period, no earlier.
        for (const auto& event : batched[0])
            if (event.name == "SessionUpdate") {
                const long due = std::stol(event.params.at("Count")) * 1000;
                EXPECT_GE(std::stol(event.params.at("_sessionDur")), due);
                EXPECT_LT(std::stol(event.params.at("_sessionDur")), due + 500);
            }

        std::this_thread::sleep_until(start + 2700ms);
        session().recordEvent("D");
        std::this_thread::sleep_until(start + 3300ms);
        endSession(); // long before D's deadline
        const auto last = files_.takeNew();
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(eventNames(last[0]), (std::vector<std::string>{"D", "SessionUpdate"}));
        EXPECT_EQ(counts(last[0]), (std::vector<std::string>{"3"}));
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
        // Failing writes keep the whole burst in one batch, however long recording it takes.
        session();
        const std::string blocker = blockWrites();
        constexpr int kEvents = 65536;
        for (int i = 0; i < kEvents; ++i)
            session().recordEvent("burst", "i", std::to_string(i));
        ASSERT_EQ(std::remove(blocker.c_str()), 0);
        endSession();

        auto batches = files_.takeNew();
        ASSERT_EQ(batches.size(), 2u);
        if (batches[0].size() < batches[1].size()) // names are random: order by content
            std::swap(batches[0], batches[1]);
        EXPECT_EQ(batches[0].size(), 65535u);
        ASSERT_EQ(batches[1].size(), 1u);
        int expected = 0;
        for (const auto& batch : batches)
            for (const auto& event : batch)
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

} // namespace
