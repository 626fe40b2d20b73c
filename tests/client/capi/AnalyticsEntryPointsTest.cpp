// ctest-labels: unit
// The hidden analytics exports as a program calls them: handles on the one session, events
// and standard parameters read back from the files the worker writes, and every refused input
// logged once with nothing changed.
#include "AnalyticsFiles.h"
#include "support/Eventually.h"
#include "support/FreshProcessTest.h"
#include "support/LogCapture.h"

#include "common/Config.h"
#include "support/TempHome.h"
#include "support/TestEnv.h"

#include "client/capi/HiddenEntryPoints.h"
#include "common/Log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace Veyr;
using VeyrTest::analyticsThreads;
using VeyrTest::eventually;
using VeyrTest::LogCapture;

namespace {

// The parameters every event carries without the caller giving them.
const std::set<std::string> kAutomaticKeys = {"_evtId", "_exe", "_instId", "_sessionDur", "_sessionId", "_time", "_ver"};

// Leaves the values out, since identifiers, times and durations differ from run to run. Comparing
// the result with kAutomaticKeys is exact: a missing key fails as much as an extra one.
std::set<std::string> keysOf(const Event& event)
{
    std::set<std::string> keys;
    for (const auto& param : event.params)
        keys.insert(param.first);
    return keys;
}

// Follows symbolic links, and any failure of stat counts as absent, not only a missing entry.
bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Each test runs in a fresh process: the session, its install identifier and the event files in
// HOME belong to the process.
class AnalyticsEntryPointsTest : public VeyrTest::FreshProcessTest {
protected:
    // No "SessionUpdate" among the events the tests read back.
    AnalyticsEntryPointsTest() { Veyr::Config<Veyr::ConfigKeys::analyticsSessionUpdateIntervalMS>::set(0); }

    // The Error lines logged after the first `from` lines of the capture.
    std::vector<std::pair<LogLevel, std::string>> errors(size_t from = 0) const
    {
        std::vector<std::pair<LogLevel, std::string>> out;
        // One copy of the lines serves the whole loop, so the size and the elements belong
        // together even if another thread logs meanwhile. A `from` at or past the end gives an
        // empty result.
        const auto all = log_.lines();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].first == LogLevel::Error)
                out.push_back(all[i]);
        return out;
    }

    // Flushes through the handle and waits for the files to hold that many events.
    std::vector<Event> flushedEvents(Veyr_AnalyticsSession handle, size_t count)
    {
        // The flush is asked for once, then the files are read again until they hold enough. Each
        // try replaces `events`, so nothing is counted twice. When the wait runs out, whatever was
        // last read is returned, and more than `count` events can come back too, so callers must
        // check the exact size.
        veyr_a_4(handle);
        std::vector<Event> events;
        eventually([&] {
            events = VeyrTest::allEvents();
            return events.size() >= count;
        });
        return events;
    }
};

// The handles must differ as pointers while sharing the session's state, so that closing one
// invalidates that one alone.
TEST_F(AnalyticsEntryPointsTest, TwoHandlesReachOneSessionAndClosingOneLeavesTheOtherUsable)
{
    inFreshProcess([&] {
        Veyr_AnalyticsSession first = veyr_a_0();
        Veyr_AnalyticsSession second = veyr_a_0();
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first, second);

        // A standard parameter given through one handle reaches events recorded through the other.
        veyr_a_2(first, "shared", "yes");
        // Closed before anything is recorded: the parameter given through this handle has to
        // outlive it, and the event below has to go through the remaining one.
        veyr_a_1(first);
        const char* params[] = {"k", "v", nullptr};
        veyr_a_3(second, "AfterClose", params);

        std::vector<Event> events = flushedEvents(second, 1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "AfterClose");
        // Indexing a missing key yields an empty string, so an absent parameter shows up as a
        // failed comparison, not as an exception.
        EXPECT_EQ(events[0].params["shared"], "yes");
        EXPECT_EQ(events[0].params["k"], "v");
        EXPECT_EQ(errors(), (std::vector<std::pair<LogLevel, std::string>>{}));
        veyr_a_1(second);
    });
}

// Covers the three forms of the array: no array at all, an array that ends at once, and pairs of
// key and value ended by a null key.
TEST_F(AnalyticsEntryPointsTest, TheArrayGivesTheEventsParametersAndALaterKeyWins)
{
    inFreshProcess([&] {
        Veyr_AnalyticsSession handle = veyr_a_0();
        ASSERT_NE(handle, nullptr);
        veyr_a_3(handle, "Plain", nullptr);
        const char* empty[] = {nullptr};
        veyr_a_3(handle, "Empty", empty);
        // Read in pairs: a=1, b=2, then a=3 replaces the first value of "a". The null at index 6
        // stands where a key is expected and ends the array, so "after" and "end" must not become
        // a parameter.
        const char* duplicates[] = {"a", "1", "b", "2", "a", "3", nullptr, "after", "end"};
        veyr_a_3(handle, "Dup", duplicates);

        std::vector<Event> events = flushedEvents(handle, 3);
        ASSERT_EQ(events.size(), 3u);
        std::map<std::string, Event> byName;
        // Looked up by name, so the checks don't depend on how the three events are spread over
        // files or in which order those are read.
        for (Event& event : events)
            byName[event.name] = event;
        EXPECT_EQ(keysOf(byName["Plain"]), kAutomaticKeys);
        EXPECT_EQ(keysOf(byName["Empty"]), kAutomaticKeys);
        std::set<std::string> dupKeys = kAutomaticKeys;
        dupKeys.insert({"a", "b"});
        EXPECT_EQ(keysOf(byName["Dup"]), dupKeys) << "nothing is read past the null key";
        EXPECT_EQ(byName["Dup"].params["a"], "3");
        EXPECT_EQ(byName["Dup"].params["b"], "2");
        veyr_a_1(handle);
    });
}

TEST_F(AnalyticsEntryPointsTest, EveryRefusedInputLogsOneLineAndChangesNothing)
{
    inFreshProcess([&] {
        Veyr_AnalyticsSession live = veyr_a_0();
        Veyr_AnalyticsSession closed = veyr_a_0();
        ASSERT_NE(live, nullptr);
        ASSERT_NE(closed, nullptr);
        // The other handle stays open, so the session still exists when the rows below use this
        // one: what they see refused is the handle, not a missing session.
        veyr_a_1(closed);
        // Never handed out: reading through it would fault, so a refusal shows it was not read.
        const auto neverIssued = reinterpret_cast<Veyr_AnalyticsSession>(uintptr_t{0x7e57});
        // 65535 is the largest length the file's two-byte fields can express, and the calls
        // already refuse a text of that size.
        const std::string longText(65535, 'x');
        const std::string longValue(65535, '\x01');

        // `line` is the whole expected message, including the refused text, and `what` names the
        // row when a check fails.
        struct Row {
            const char* what;
            std::function<void()> call;
            std::string line;
        };
        // Each row spoils one argument and keeps the others valid, so a failure points to a single
        // check. The key rows sit just outside the range 32 to 126: \x1f is 31 and \x7f is 127.
        // The lambdas capture the handles and long texts by reference, so those must outlive the
        // loop.
        const std::vector<Row> rows = {
            {"close null", [] { veyr_a_1(nullptr); }, "veyr_destroyAnalyticsSession: Null session"},
            {"close closed", [&] { veyr_a_1(closed); }, "veyr_destroyAnalyticsSession: Invalid session"},
            {"close never issued", [&] { veyr_a_1(neverIssued); }, "veyr_destroyAnalyticsSession: Invalid session"},
            {"param null handle", [] { veyr_a_2(nullptr, "k", "v"); }, "Null session"},
            {"param closed", [&] { veyr_a_2(closed, "k", "v"); }, "Invalid session"},
            {"param never issued", [&] { veyr_a_2(neverIssued, "k", "v"); }, "Invalid session"},
            {"param null key", [&] { veyr_a_2(live, nullptr, "v"); }, "Null standard param key"},
            {"param null value", [&] { veyr_a_2(live, "k", nullptr); }, "Null standard param value"},
            {"param empty key", [&] { veyr_a_2(live, "", "v"); }, "Invalid standard param key: "},
            {"param long key", [&] { veyr_a_2(live, longText.c_str(), "v"); }, "Invalid standard param key: " + longText},
            {"param key below 32", [&] { veyr_a_2(live, "a\x1f", "v"); }, "Invalid standard param key: a\x1f"},
            {"param key above 126", [&] { veyr_a_2(live, "\x7f", "v"); }, "Invalid standard param key: \x7f"},
            {"param long value", [&] { veyr_a_2(live, "k", longValue.c_str()); },
             "Invalid standard param value: " + longValue},
            {"event null handle", [] { veyr_a_3(nullptr, "E", nullptr); }, "Null session"},
            {"event closed", [&] { veyr_a_3(closed, "E", nullptr); }, "Invalid session"},
            {"event never issued", [&] { veyr_a_3(neverIssued, "E", nullptr); }, "Invalid session"},
            {"event null name", [&] { veyr_a_3(live, nullptr, nullptr); }, "Null event name"},
            {"event null value in the array",
             [&] {
                 // The pair a=1 is valid and comes first, so the event must be dropped whole even
                 // though part of the array was already acceptable. The last null would be the
                 // regular end.
                 const char* params[] = {"a", "1", "k", nullptr, nullptr};
                 veyr_a_3(live, "E", params);
             },
             "Null event value: k"},
            {"event long name", [&] { veyr_a_3(live, longText.c_str(), nullptr); }, "Invalid event name: " + longText},
            {"event name above 126", [&] { veyr_a_3(live, "\xff", nullptr); }, "Invalid event name: \xff"},
            {"event long key",
             [&] {
                 const char* params[] = {longText.c_str(), "v", nullptr};
                 veyr_a_3(live, "E", params);
             },
             "Invalid event key: " + longText},
            {"event key below 32",
             [&] {
                 const char* params[] = {"\t", "v", nullptr};
                 veyr_a_3(live, "E", params);
             },
             "Invalid event key: \t"},
            {"event long value",
             [&] {
                 const char* params[] = {"k", longValue.c_str(), nullptr};
                 veyr_a_3(live, "E", params);
             },
             "Invalid event value: " + longValue},
            {"flush null", [] { veyr_a_4(nullptr); }, "veyr_AnalyticsSession_requestFlush: Null session"},
            {"flush closed", [&] { veyr_a_4(closed); }, "veyr_AnalyticsSession_requestFlush: Invalid session"},
            {"flush never issued", [&] { veyr_a_4(neverIssued); }, "veyr_AnalyticsSession_requestFlush: Invalid session"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            // Taken anew for each row, so that Error lines of earlier rows aren't counted against
            // this one.
            const size_t before = log_.lines().size();
            row.call();
            // Read without waiting: the refusal must be logged by the time the call returns. Lines
            // of other levels are ignored.
            const auto lines = errors(before);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, LogLevel::Error);
            // Compared inside EXPECT_TRUE with a shortened message, because EXPECT_EQ would print
            // both texts in full, over 65000 characters each for the long rows.
            EXPECT_TRUE(lines[0].second == row.line) << lines[0].second.substr(0, 80);
        }

        // Nothing was recorded or added, and the live handle was not closed by another's refusal.
        veyr_a_3(live, "Probe", nullptr);
        // An event wrongly queued by a row would make the size differ from 1, and a standard
        // parameter wrongly added, such as "k", would appear among the probe's keys.
        std::vector<Event> events = flushedEvents(live, 1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "Probe");
        EXPECT_EQ(keysOf(events[0]), kAutomaticKeys);
        veyr_a_1(live);
    });
}

TEST_F(AnalyticsEntryPointsTest, AFailingSessionGivesNullAndLeavesNoThreadRunning)
{
    inFreshProcess([&] {
        // An install identifier that cannot be read: "installid" is a directory.
        const std::string installId = analyticsDir(true) + "/installid";
        // Fails if "installid" already exists, so no session may have been made in this home
        // before this point.
        ASSERT_EQ(::mkdir(installId.c_str(), 0755), 0);
        // The temporary stream is closed at the end of this statement, so the file is in place
        // before the session is asked for. It also keeps the directory from being removed by a
        // plain rmdir.
        std::ofstream(installId + "/content") << "not an identifier";

        EXPECT_EQ(veyr_a_0(), nullptr);
        const auto lines = errors();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, LogLevel::Error);
        const std::string prefix = "veyr_createAnalyticsSession: ";
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(lines[0].second.rfind(prefix, 0), 0u) << lines[0].second;
        EXPECT_GT(lines[0].second.size(), prefix.size()) << "the constructor's message follows";
        // Polled, which gives threads started before the failure time to end.
        EXPECT_TRUE(eventually([] { return analyticsThreads().empty(); }));

        // The failure is not kept: once the identifier can be made, a handle is given out.
        ASSERT_EQ(::unlink((installId + "/content").c_str()), 0);
        ASSERT_EQ(::rmdir(installId.c_str()), 0);
        Veyr_AnalyticsSession handle = veyr_a_0();
        EXPECT_NE(handle, nullptr);
        veyr_a_1(handle);
    });
}

TEST_F(AnalyticsEntryPointsTest, DisabledAnalyticsAcceptsEveryCallAndTouchesNothing)
{
    inFreshProcess([&] {
        // Both settings are in place before the first handle is requested.
        Veyr::Config<Veyr::ConfigKeys::analyticsEnabled>::set(false);
        // The fixture switched the periodic updates off with 0. They are switched on again here,
        // so that the absence of threads below is due to analytics being disabled and not to the
        // interval.
        Veyr::Config<Veyr::ConfigKeys::analyticsSessionUpdateIntervalMS>::set(1);
        Veyr_AnalyticsSession handle = veyr_a_0();
        ASSERT_NE(handle, nullptr);
        veyr_a_2(handle, "k", "v");
        const char* params[] = {"a", "1", nullptr};
        veyr_a_3(handle, "E", params);
        veyr_a_4(handle);
        // Checked while the handle is still open and after every kind of call has been made
        // through it.
        EXPECT_EQ(analyticsThreads(), std::vector<std::string>{});
        veyr_a_1(handle);

        EXPECT_EQ(errors(), (std::vector<std::pair<LogLevel, std::string>>{}));
        // Checked after closing, so a directory made by recording, flushing or closing would be
        // noticed.
        EXPECT_FALSE(exists(analyticsDir(false))) << analyticsDir(false);
    });
}

} // namespace
