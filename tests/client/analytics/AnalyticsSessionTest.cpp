// ctest-labels: unit
#include "client/analytics/AnalyticsSession.h"
#include "client/analytics/AnalyticsSessionImpl.h"

#include "common/Log.h"
#include "support/Eventually.h"
#include "support/FreshProcess.h"
#include "support/LogCapture.h"

#include "common/Config.h"
#include "support/TestEnv.h"
#include "client/analytics/SessionFiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace Veyr;
using namespace VeyrTest;

namespace {

// Each test runs in a fresh process: the install identifier, the event files in HOME and the
// settings a test changes belong to the process.
class AnalyticsSessionTest : public ::testing::Test {
protected:
    // A zero interval keeps the event generator from starting, so the batches a test reads hold
    // only the events it recorded. A test that wants another interval sets it before its first
    // session() call, because the session is created there.
    AnalyticsSessionTest() { Veyr::Config<Veyr::ConfigKeys::analyticsSessionUpdateIntervalMS>::set(0); }

    // Creates the session on the first call and returns the same one afterwards. It dereferences
    // manager_, so it must not be called once endSession() has emptied the pointer.
    AnalyticsSession& session() { return manager_->getOrCreate<AnalyticsSession>(); }

    // Destroys the session; the manager joins its threads, so every file is written by then.
    void endSession() { manager_.reset(); }

    // The message of what the call throws, empty when it throws nothing.
    template <class F>
    static std::string thrownBy(F call)
    {
        // Only exceptions derived from std::exception are turned into text; anything else passes
        // through to the caller.
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Declared before manager_, so it is constructed first and destroyed last: the capture still
    // exists while the manager tears the session down.
    LogCapture log_;
    std::unique_ptr<AppLifecycleManager> manager_ = std::make_unique<AppLifecycleManager>(false);
    EventFiles files_;
};

// Digits only, so a sign, a space or an empty string fails: "12" passes and "-1" does not.
bool isDecimal(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string exeFileName()
{
    // readlink writes no terminator. The zeroed buffer and the one byte held back from the size
    // keep the result a valid C string even for a path that fills the buffer.
    char exe[PATH_MAX] = {};
    EXPECT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string path = exe;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
    return path.substr(path.rfind('/') + 1);
}

TEST_F(AnalyticsSessionTest, FlushedEventCarriesTheSessionsParameters)
{
    VeyrTest::inFreshProcess([&] {
        // Taken before the event is recorded, to serve as the lower bound for its _time further
        // down.
        const auto before = std::time(nullptr);
        session().recordEvent("Launch", "Mode", "vr");
        // Answered by the write, not by the flush giving up after its wait.
        session().requestFlush();
        for (const auto& line : log_.messages())
            EXPECT_EQ(line.second.find("Flush did not complete quickly"), std::string::npos);

        const auto batches = files_.takeNew();
        // Fatal checks, because the lines below index the first batch and take its front event.
        ASSERT_EQ(batches.size(), 1u);
        ASSERT_EQ(batches[0].size(), 1u);
        const Event& event = batches[0].front();
        EXPECT_EQ(event.name, "Launch");
        std::vector<std::string> keys;
        for (const auto& param : event.params)
            keys.push_back(param.first);
        // The parameters iterate in byte order, which puts "Mode" ahead of the underscore keys:
        // 'M' is 0x4d and '_' is 0x5f. Comparing the full list also catches a parameter that
        // should not be there.
        EXPECT_EQ(keys, (std::vector<std::string>{"Mode", "_evtId", "_exe", "_instId", "_sessionDur", "_sessionId",
                                                  "_time", "_ver"}));
        const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
        const auto& p = event.params;
        EXPECT_EQ(p.at("Mode"), "vr");
        EXPECT_EQ(p.at("_ver"), "1.0.1");
        EXPECT_EQ(p.at("_exe"), exeFileName());
        // The event must carry the exact content of the installid file, so an added line end on
        // either side would fail here.
        EXPECT_EQ(p.at("_instId"), readWholeFile(analyticsPath() + "/installid"));
        EXPECT_TRUE(std::regex_match(p.at("_sessionId"), uuid)) << p.at("_sessionId");
        EXPECT_TRUE(std::regex_match(p.at("_evtId"), uuid)) << p.at("_evtId");
        EXPECT_NE(p.at("_evtId"), p.at("_sessionId"));
        EXPECT_TRUE(isDecimal(p.at("_sessionDur"))) << p.at("_sessionDur");
        // Fatal, because std::stol below would throw on text that does not start with a number.
        ASSERT_TRUE(isDecimal(p.at("_time"))) << p.at("_time");
        EXPECT_GE(std::stol(p.at("_time")), static_cast<long>(before));
        EXPECT_LE(std::stol(p.at("_time")), static_cast<long>(std::time(nullptr)));

        // A flush with nothing queued is answered without a file.
        session().requestFlush();
        // takeNew() has already handed out the first batch, so an empty result means that the
        // second flush wrote nothing.
        EXPECT_TRUE(files_.takeNew().empty());
        EXPECT_EQ(log_.count("Flush did not complete quickly"), 0u);
    }, [&] { endSession(); });
}

TEST_F(AnalyticsSessionTest, InvalidTextsAreRefusedAndChangeNothing)
{
    VeyrTest::inFreshProcess([&] {
        // The two lengths sit on either side of the limit: 65534 bytes are accepted and 65535 are
        // refused, for names, keys and values alike.
        const std::string longest(65534, 'n');
        const std::string tooLong(65535, 'n');
        // Since 7 is odd, i * 7 modulo 256 passes through all 256 byte values in each run of 256
        // positions. The value therefore contains zero bytes, line ends and high bytes, none of
        // which may be refused or altered.
        std::string anyBytes(65534, '\0');
        for (size_t i = 0; i < anyBytes.size(); ++i)
            anyBytes[i] = static_cast<char>(i * 7);
        using Params = std::map<std::string, std::string>;
        struct Case {
            const char* what;
            std::string name;
            Params params;
            std::string expected; // empty: accepted
        };
        // Names and keys may use the bytes from space (0x20) to '~' (0x7e); 0x1f and 0x7f are the
        // nearest refused neighbours. Values are limited in length only and may be empty. A
        // refusal repeats the offending text in full after its prefix.
        const Case cases[] = {
            {"longest name", longest, {}, ""},
            {"one-byte name", "x", {}, ""},
            {"printable edges", " ~", {{"! ~", ""}}, ""},
            {"longest key, any value bytes", "e", {{longest, anyBytes}}, ""},
            {"empty name", "", {}, "Invalid event name: "},
            {"name too long", tooLong, {}, "Invalid event name: " + tooLong},
            {"name with a control byte", "a\x1f", {}, "Invalid event name: a\x1f"},
            {"name with DEL", "a\x7f", {}, "Invalid event name: a\x7f"},
            {"name with a high byte", "caf\xc3\xa9", {}, "Invalid event name: caf\xc3\xa9"},
            {"empty key", "e", {{"", "v"}}, "Invalid event key: "},
            {"key too long", "e", {{tooLong, "v"}}, "Invalid event key: " + tooLong},
            {"key with a line end", "e", {{"k\n", "v"}}, "Invalid event key: k\n"},
            {"value too long", "e", {{"k", tooLong}}, "Invalid event value: " + tooLong},
            // The first bad entry in key order decides, whether it is a key or a value.
            {"value before a bad key", "e", {{"a", tooLong}, {"b\x01", "v"}}, "Invalid event value: " + tooLong},
            {"key before a bad value", "e", {{"A\x01", "v"}, {"a", tooLong}}, "Invalid event key: A\x01"},
        };
        // Counts the cases that must reach the file, so that a case added to the table needs no
        // change to the size check at the end.
        size_t accepted = 0;
        for (const auto& c : cases) {
            EXPECT_EQ(thrownBy([&] { session().recordEvent(c.name, c.params); }), c.expected) << c.what;
            if (c.expected.empty())
                ++accepted;
        }

        struct StandardCase {
            std::string key;
            std::string value;
            std::string expected;
        };
        // Standard parameters follow the same limits as event parameters but are reported with
        // their own prefixes. The key "k" is valid in the last case, so only its value can cause
        // the refusal.
        const StandardCase standardCases[] = {
            {"", "v", "Invalid standard param key: "},
            {tooLong, "v", "Invalid standard param key: " + tooLong},
            {"k\x80", "v", "Invalid standard param key: k\x80"},
            {"k", tooLong, "Invalid standard param value: " + tooLong},
        };
        // The label is cut to 40 characters because an expected message can contain the 65535-byte
        // text.
        for (const auto& c : standardCases)
            EXPECT_EQ(thrownBy([&] { session().addStandardParam(c.key, c.value); }), c.expected) << c.expected.substr(0, 40);
        // Added after the table's events on purpose: it may appear in "last" but not in the events
        // recorded before it.
        EXPECT_EQ(thrownBy([&] { session().addStandardParam(longest, anyBytes); }), "");

        session().recordEvent("last");
        session().requestFlush();
        const auto batches = files_.takeNew();
        ASSERT_EQ(batches.size(), 1u);
        // Only the accepted events were queued, and no refused standard parameter was kept.
        ASSERT_EQ(batches[0].size(), accepted + 1);
        const auto& last = batches[0].back().params;
        // The value has gone through the file and back, so embedded zero bytes must not have cut
        // it short.
        EXPECT_EQ(last.at(longest), anyBytes);
        EXPECT_EQ(last.count("k"), 0u);
        EXPECT_EQ(last.count(""), 0u);
        // The first table case is also the first event written, which shows that recording order
        // is kept. It lacks the standard parameter, which was added later.
        EXPECT_EQ(batches[0].front().name, longest);
        EXPECT_EQ(batches[0].front().params.count(longest), 0u);
    }, [&] { endSession(); });
}

// Pins an event with more parameters than the file format counts: it was accepted, every write
// of its batch failed, and the events recorded after it never reached a file. The count takes
// the event's own parameters, the automatic and the standard ones together.
TEST_F(AnalyticsSessionTest, AnEventTheFormatCannotHoldIsRefusedAndTheOthersAreWritten)
{
    VeyrTest::inFreshProcess([&] {
        // The parameters every event gets besides its own.
        session().recordEvent("before");
        session().requestFlush();
        const auto probe = files_.takeNew();
        ASSERT_EQ(probe.size(), 1u);
        // Measured rather than written as a constant, so the limits below stay right when the
        // automatic or standard parameters change in number.
        const size_t added = probe[0].front().params.size();

        // The generated keys p0, p1 and so on are distinct and do not begin with an underscore, so
        // none merges with an added parameter and the total is exactly count + added.
        const auto withParams = [](size_t count) {
            std::map<std::string, std::string> params;
            for (size_t i = 0; i < count; ++i)
                params.emplace("p" + std::to_string(i), "v");
            return params;
        };
        const size_t limit = 65535;
        // With 7 added parameters, for example, the event brings 65529 of its own and the total is
        // 65536, one over the limit. The message reports that total, not the event's own count.
        EXPECT_EQ(thrownBy([&] { session().recordEvent("tooMany", withParams(limit - added + 1)); }),
                  "Too many event params: " + std::to_string(limit + 1));
        // One parameter fewer gives exactly 65535, which must still be accepted.
        EXPECT_EQ(thrownBy([&] { session().recordEvent("fullest", withParams(limit - added)); }), "");
        for (const char* name : {"after1", "after2"})
            session().recordEvent(name);
        session().requestFlush();

        // Names are collected across batches, because the test fixes the order of the events and
        // not how they are divided among files.
        std::vector<std::string> names;
        for (const auto& batch : files_.takeNew())
            for (const auto& event : batch) {
                names.push_back(event.name);
                if (event.name == "fullest") {
                    EXPECT_EQ(event.params.size(), limit);
                }
            }
        EXPECT_EQ(names, (std::vector<std::string>{"fullest", "after1", "after2"}));
        EXPECT_EQ(log_.count("Unable to write analytics file"), 0u);
    }, [&] { endSession(); });
}

TEST_F(AnalyticsSessionTest, AutomaticParametersWinAndStandardOnesDoNot)
{
    VeyrTest::inFreshProcess([&] {
        // Three of these keys are automatic and get overwritten; "_ver" and "_exe" are standard
        // and keep the event's value, even an empty one. "-1" is chosen because isDecimal()
        // rejects the sign, so it cannot pass for a real duration.
        session().recordEvent("own", {{"_evtId", "mine"}, {"_sessionDur", "-1"}, {"_time", "mine"}, {"_ver", "own"},
                                      {"_exe", ""}});
        session().addStandardParam("tag", "1");
        // Adding a key again replaces its value, so later events carry "2".
        session().addStandardParam("tag", "2");
        // The same key twice in one call is allowed, and the later pair wins.
        session().recordEvent("pairs", "k", "first", "k", "second");
        session().recordEvent("two", "a", "1", "b", "2");
        session().requestFlush();

        const auto batches = files_.takeNew();
        ASSERT_EQ(batches.size(), 1u);
        // Fatal, because the iterator below is advanced through three events without checking for
        // the end.
        ASSERT_EQ(eventNames(batches[0]), (std::vector<std::string>{"own", "pairs", "two"}));
        auto event = batches[0].begin();
        EXPECT_NE(event->params.at("_evtId"), "mine");
        EXPECT_TRUE(isDecimal(event->params.at("_sessionDur")));
        EXPECT_TRUE(isDecimal(event->params.at("_time")));
        EXPECT_EQ(event->params.at("_ver"), "own");
        EXPECT_EQ(event->params.at("_exe"), "");
        // Both tag values were added before the flush, so their absence shows that standard
        // parameters are merged when an event is recorded, not when it is written.
        EXPECT_EQ(event->params.count("tag"), 0u) << "a standard parameter reached an earlier event";
        ++event;
        EXPECT_EQ(event->params.at("k"), "second");
        EXPECT_EQ(event->params.at("tag"), "2");
        EXPECT_EQ(event->params.at("_ver"), "1.0.1");
        ++event;
        EXPECT_EQ(event->params.at("a"), "1");
        EXPECT_EQ(event->params.at("b"), "2");
    }, [&] { endSession(); });
}

// Recording reuses the storage of written events: nothing of the earlier event may survive.
TEST(AnalyticsComposeEvent, ReusedEventKeepsNothingOfItsPast)
{
    using Params = std::map<std::string, std::string>;
    // At 300 characters the text is beyond what std::string implementations store inline, so the
    // reused strings own heap storage that shorter values then replace.
    const std::string longText(300, 'x');
    const std::string id = "0123abcd-0000-1111-2222-333344445555";
    const AutomaticParams automatic{id, 12, 1700000000};
    const Params standard = {{"_exe", "app"}, {"_ver", "1.0.1"}, {"tag", "t"}};
    // Holds stale values for the automatic and standard keys, plus "a" and "z", which sort before
    // and after the new event's "b". Leftovers at either end of the map would show.
    const Params wide = {{"_evtId", longText}, {"_exe", longText}, {"_sessionDur", "9"}, {"_time", "9"},
                         {"_ver", longText}, {"a", longText}, {"b", longText}, {"tag", "old"}, {"z", "old"}};
    const struct {
        const char* what;
        Params previous;
        Params params;
        Params expected;
    } cases[] = {
        {"fresh event", {}, {{"b", "2"}},
         {{"_evtId", id}, {"_exe", "app"}, {"_sessionDur", "12"}, {"_time", "1700000000"}, {"_ver", "1.0.1"},
          {"b", "2"}, {"tag", "t"}}},
        {"larger event", wide, {{"b", "2"}},
         {{"_evtId", id}, {"_exe", "app"}, {"_sessionDur", "12"}, {"_time", "1700000000"}, {"_ver", "1.0.1"},
          {"b", "2"}, {"tag", "t"}}},
        {"smaller event", {{"q", longText}}, {},
         {{"_evtId", id}, {"_exe", "app"}, {"_sessionDur", "12"}, {"_time", "1700000000"}, {"_ver", "1.0.1"},
          {"tag", "t"}}},
        {"own values", wide, {{"_evtId", "mine"}, {"_time", "mine"}, {"_exe", ""}, {"tag", "own"}},
         {{"_evtId", id}, {"_exe", ""}, {"_sessionDur", "12"}, {"_time", "1700000000"}, {"_ver", "1.0.1"},
          {"tag", "own"}}},
    };
    for (const auto& c : cases) {
        // Stands for an already written event that is handed back for reuse, with its old name and
        // parameters still in place.
        Event event{"earlier", c.previous};
        composeEvent(event, "now", c.params, automatic, standard);
        EXPECT_EQ(event.name, "now") << c.what;
        // Whole maps are compared, so a leftover key fails as surely as a wrong value. In the
        // "larger event" case "a" and "z" must vanish, "b" becomes "2" and "tag" changes from
        // "old" to "t".
        EXPECT_EQ(event.params, c.expected) << c.what;
    }
}

TEST_F(AnalyticsSessionTest, ThreadsAreNamedAndJoinedWithTheManager)
{
    VeyrTest::inFreshProcess([&] {
        // Overrides the fixture's zero before the session exists; otherwise there would be no
        // generator thread to look for.
        Veyr::Config<Veyr::ConfigKeys::analyticsSessionUpdateIntervalMS>::set(1);
        session();
        // The threads name themselves once running.
        EXPECT_TRUE(eventually([] {
            // Both names are 15 characters long, the most Linux keeps for a thread name.
            const auto names = threadNames();
            return names.count("AnalyticsThread") == 1 && names.count("AnalyticsGenEve") == 1;
        }));
        endSession();
        // Read once, without polling: the threads must be gone when endSession() returns, and a
        // retry would also accept threads that merely end later. The second endSession() at
        // cleanup finds an empty pointer and does nothing.
        const auto names = threadNames();
        EXPECT_EQ(names.count("AnalyticsThread"), 0u);
        EXPECT_EQ(names.count("AnalyticsGenEve"), 0u);
    }, [&] { endSession(); });
}

TEST_F(AnalyticsSessionTest, ZeroIntervalStartsNoGenerator)
{
    VeyrTest::inFreshProcess([&] {
        // Creates the session and waits for the flush to be answered, so the thread names can then
        // be read without polling.
        session().requestFlush();
        EXPECT_EQ(threadNames().count("AnalyticsThread"), 1u);
        EXPECT_EQ(threadNames().count("AnalyticsGenEve"), 0u);
    }, [&] { endSession(); });
}

TEST_F(AnalyticsSessionTest, DisabledSessionDoesNothing)
{
    VeyrTest::inFreshProcess([&] {
        Veyr::Config<Veyr::ConfigKeys::analyticsEnabled>::set(false);
        // An interval that would start the generator in an enabled session, so its absence below
        // is due to the disabled setting alone.
        Veyr::Config<Veyr::ConfigKeys::analyticsSessionUpdateIntervalMS>::set(1);
        // Not even validated: a disabled session looks at nothing.
        EXPECT_EQ(thrownBy([&] { session().recordEvent(""); }), "");
        EXPECT_EQ(thrownBy([&] { session().addStandardParam("", ""); }), "");
        session().recordEvent("e", "k", "v");
        // Nothing to wait for: a flush that waited would give up with its Warning.
        session().requestFlush();
        for (const auto& line : log_.messages())
            EXPECT_EQ(line.second.find("Flush did not complete quickly"), std::string::npos);
        EXPECT_EQ(threadNames().count("AnalyticsThread"), 0u);
        EXPECT_EQ(threadNames().count("AnalyticsGenEve"), 0u);
        // The directory is checked only after teardown, so one made while the session shuts down
        // would be noticed as well.
        endSession();
        struct stat info;
        EXPECT_NE(::stat(analyticsPath().c_str(), &info), 0) << "the analytics directory was made";
    }, [&] { endSession(); });
}

// A failed constructor used to leave its worker waiting for events for the life of the process.
TEST_F(AnalyticsSessionTest, ConstructorFailureLeavesNoThreadRunning)
{
    // The install identifier is made once per process: an earlier test has made it here.
    inFreshProcess([&] {
        // mkdir creates only the last component of a path, so the parent directory has to exist
        // before the calls below.
        CommonAppDataPath(true);
        ASSERT_EQ(::mkdir(analyticsPath().c_str(), 0755), 0);
        // A directory with something in it: an empty one is replaced by a new identifier.
        ASSERT_EQ(::mkdir((analyticsPath() + "/installid").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((analyticsPath() + "/installid/content").c_str(), 0755), 0);
        // With a nonzero interval the check below covers the generator thread too, not just the
        // worker.
        Veyr::Config<Veyr::ConfigKeys::analyticsSessionUpdateIntervalMS>::set(1);

        // Any std::exception with a message will do; the wording is left open because the failure
        // comes from the file system setup above.
        EXPECT_NE(thrownBy([&] { session(); }), "");
        EXPECT_TRUE(eventually([] {
            const auto names = threadNames();
            return names.count("AnalyticsThread") == 0 && names.count("AnalyticsGenEve") == 0;
        }));
        endSession();
    });
}

TEST(AnalyticsParamPrinter, WritesPairsInKeyOrder)
{
    LogCapture capture;
    // Inserted in reverse, so the expected text shows the map's order: "k" is a prefix of "k2" and
    // sorts first. The empty map must still print its brackets.
    const std::map<std::string, std::string> params{{"k2", "v2"}, {"k", "v"}};
    const std::map<std::string, std::string> none;
    {
        // The inner block ends the Log object's lifetime before the capture is examined.
        Log log(LogLevel::Debug);
        log << params << " " << none;
    }
    EXPECT_TRUE(capture.contains(LogLevel::Debug, "[(k, v), (k2, v2)] []"));
}

} // namespace
