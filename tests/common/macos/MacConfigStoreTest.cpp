// The macOS configuration store over the stand-in defaults suite: which source wins, the texts
// values are stored as, the write's log line and failure, and values crossing processes.
#include "common/Config.h"
#include "common/ConfigKeys.h"
#include "common/macos/DefaultsSuite.h"
#include "common/macos/TextBridge.h"
#include "platform/macos/standin/StandInAutoreleasePool.h"
#include "platform/macos/standin/StandInDefaults.h"
#include "support/ChildProcess.h"
#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using namespace Veyr;
using VeyrTest::LogCapture;
using Lines = std::vector<std::pair<LogLevel, std::string>>;

// The suite's file as the stand-in keeps it, read directly: key to stored text.
std::map<std::string, std::string> storedTexts()
{
    std::map<std::string, std::string> values;
    std::ifstream in(StandIn::defaultsFilePath("VEYR"));
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            values[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return values;
}

// Stores a text through a suite object of the test's own, as another program of the user would.
void storeText(const std::string& key, const std::string& text)
{
    DefaultsSuite::open("VEYR")->setString(*toNSString(key), *toNSString(text));
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void expectPoolsBalanced()
{
    const auto counts = StandIn::autoreleasePoolCounts();
    EXPECT_GT(counts.opened, 0);
    EXPECT_EQ(counts.opened, counts.drained);
    EXPECT_EQ(StandIn::autoreleasePoolDepth(), 0);
}

template <const char* Key>
std::string readAsText()
{
    const auto value = Config<Key>::value();
    if constexpr (std::is_same_v<decltype(value), const bool>)
        return value ? "true" : "false";
    else if constexpr (std::is_same_v<decltype(value), const std::string>)
        return "\"" + value + "\"";
    else
        return boost::lexical_cast<std::string>(value);
}

TEST(MacConfigStore, TheEnvironmentThenTheSuiteThenTheDefault)
{
    struct Case {
        const char* name;
        const char* key;
        const char* env;    // null: unset
        const char* stored; // null: nothing stored
        std::function<std::string()> read;
        std::string expected;
        Lines lines;
    };
    const char* const apiKey = ConfigKeys::logApiEntryPoints;
    const auto readApi = readAsText<ConfigKeys::logApiEntryPoints>;
    const Case cases[] = {
        {"a bad variable falls through to the suite", apiKey, "maybe", "true", readApi, "true",
         {{LogLevel::Error, "Error processing config value: CLIENT_LOG_API_ENTRY_POINTS from envvar: invalid bool "
                            "value maybe"}}},
        {"set nowhere gives the default, silently", apiKey, nullptr, nullptr, readApi, "false", {}},
        {"stored TRUE", apiKey, nullptr, "TRUE", readApi, "true", {}},
        {"stored t", apiKey, nullptr, "t", readApi, "true", {}},
        {"stored yes is reported and the default used", apiKey, nullptr, "yes", readApi, "false",
         {{LogLevel::Error, "Error processing config value: CLIENT_LOG_API_ENTRY_POINTS from nsuserdefaults: "
                            "invalid bool value yes"}}},
        {"an empty variable is a string key's value", ConfigKeys::logSendHost, "", "10.0.0.1",
         readAsText<ConfigKeys::logSendHost>, "\"\"", {}},
        {"the variable wins over the suite", ConfigKeys::compositorDrawTimerBufferUS, "7000", "9000",
         readAsText<ConfigKeys::compositorDrawTimerBufferUS>, "7000", {}},
        {"the suite wins over the default", ConfigKeys::compositorDrawTimerBufferUS, nullptr, "-9000",
         readAsText<ConfigKeys::compositorDrawTimerBufferUS>, "-9000", {}},
        {"the macOS default", ConfigKeys::compositorDrawTimerBufferUS, nullptr, nullptr,
         readAsText<ConfigKeys::compositorDrawTimerBufferUS>, "5000", {}},
        {"a number must be the whole text", ConfigKeys::compositorDrawTimerBufferUS, nullptr, "12x",
         readAsText<ConfigKeys::compositorDrawTimerBufferUS>, "5000",
         {{LogLevel::Error, "Error processing config value: COMPOSITOR_DRAW_TIMER_BUFFER_US from nsuserdefaults: "
                            "Unable to cast value 12x: bad lexical cast: source type value could not be "
                            "interpreted as target"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a fresh process, whose variable is set before anything there logs (the
        // log's threads may read the environment from then on).
        VeyrTest::inFreshProcess([&] {
            const std::string envName = std::string("VEYR_") + c.key;
            if (c.env)
                VeyrTest::setEnv(envName.c_str(), c.env);
            else
                VeyrTest::unsetEnv(envName.c_str());
            // Each case starts from an empty suite.
            std::remove(StandIn::defaultsFilePath("VEYR").c_str());
            if (c.stored)
                storeText(c.key, c.stored);
            LogCapture log;
            EXPECT_EQ(c.read(), c.expected);
            EXPECT_EQ(log.messages(), c.lines);
            // A variable answers without the suite, which then opens no pool.
            const auto counts = StandIn::autoreleasePoolCounts();
            if (!c.env) {
                EXPECT_GT(counts.opened, 0);
            }
            EXPECT_EQ(counts.opened, counts.drained);
            EXPECT_EQ(StandIn::autoreleasePoolDepth(), 0);
        });
    }
}

TEST(MacConfigStore, WrittenTextsAndWhatReadsBack)
{
    using Factor = Config<ConfigKeys::compositorSupersampleFactor>;
    struct Case {
        const char* name;
        std::function<void()> write;
        const char* key;
        std::string stored;
        std::string logLine;
    };
    const Case cases[] = {
        {"0.8 in nine significant digits", [] { Factor::set(0.8f); }, ConfigKeys::compositorSupersampleFactor,
         "0.800000012", "UserDefaults: Set COMPOSITOR_SUPERSAMPLE_FACTOR to 0.800000"},
        {"not a number", [] { Factor::set(std::numeric_limits<float>::quiet_NaN()); },
         ConfigKeys::compositorSupersampleFactor, "nan", "UserDefaults: Set COMPOSITOR_SUPERSAMPLE_FACTOR to nan"},
        {"minus infinity", [] { Factor::set(-std::numeric_limits<float>::infinity()); },
         ConfigKeys::compositorSupersampleFactor, "-inf", "UserDefaults: Set COMPOSITOR_SUPERSAMPLE_FACTOR to -inf"},
        {"the default is stored too, and marked", [] { Factor::set(1.0f); }, ConfigKeys::compositorSupersampleFactor,
         "1", "UserDefaults: Set COMPOSITOR_SUPERSAMPLE_FACTOR to 1.000000 (default)"},
        {"a negative int", [] { Config<ConfigKeys::compositorDrawTimerBufferUS>::set(-250); },
         ConfigKeys::compositorDrawTimerBufferUS, "-250", "UserDefaults: Set COMPOSITOR_DRAW_TIMER_BUFFER_US to -250"},
        {"a bool", [] { Config<ConfigKeys::logApiEntryPoints>::set(true); }, ConfigKeys::logApiEntryPoints, "true",
         "UserDefaults: Set CLIENT_LOG_API_ENTRY_POINTS to true"},
        {"a string unchanged", [] { Config<ConfigKeys::logSendHost>::set("host name=x"); }, ConfigKeys::logSendHost,
         "host name=x", "UserDefaults: Set LOG_SEND_HOST to host name=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        c.write();
        EXPECT_EQ(storedTexts()[c.key], c.stored);
        EXPECT_EQ(log.messages(), (Lines{{LogLevel::Debug, c.logLine}}));
    }

    // What was written reads back as the same value.
    Factor::set(0.8f);
    EXPECT_EQ(Factor::value(), 0.8f);
    Factor::set(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(Factor::value()));
    Factor::set(-std::numeric_limits<float>::infinity());
    EXPECT_EQ(Factor::value(), -std::numeric_limits<float>::infinity());

    expectPoolsBalanced();
    // The suite is the only store: no configuration file comes into being.
    const std::string home = std::getenv("HOME");
    EXPECT_FALSE(exists(home + "/.config/veyr/VeyrVR.config"));
    EXPECT_FALSE(exists(home + "/.config/veyr"));
    EXPECT_FALSE(exists("VeyrVR.config"));
}

TEST(MacConfigStore, ARefusedWriteThrowsAndStoresNothing)
{
    using Factor = Config<ConfigKeys::compositorSupersampleFactor>;
    Factor::set(0.5f);
    StandIn::refuseDefaultsWrites("the suite is locked");
    try {
        Factor::set(0.8f);
        ADD_FAILURE() << "the write did not throw";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unable to set COMPOSITOR_SUPERSAMPLE_FACTOR (float) to 0.800000: the suite is locked");
    }
    StandIn::refuseDefaultsWrites("");
    EXPECT_EQ(Factor::value(), 0.5f);
    expectPoolsBalanced();
}

// The suite used to be handed the bytes as they came, so text that is not UTF-8 was stored
// where the system's suite takes only its own texts.
TEST(MacConfigStore, TextThatIsNotUtf8IsRefusedBeforeTheSuite)
{
    using Host = Config<ConfigKeys::logSendHost>;
    Host::set("good");
    LogCapture log;
    try {
        Host::set("bad\xFF");
        ADD_FAILURE() << "the write did not throw";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unable to set LOG_SEND_HOST (string) to bad\xFF: null ptr of type ", 0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(storedTexts()[ConfigKeys::logSendHost], "good");
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(Host::value(), "good");
    expectPoolsBalanced();
}

// The counts are the process's: counted in a fresh one, so that the binary passes run whole.
TEST(MacConfigStore, TheProcessSuiteIsTheOnlyLiveOneAndKeptToTheEnd)
{
    VeyrTest::inFreshProcess([] {
        Config<ConfigKeys::logApiEntryPoints>::value();
        storeText(ConfigKeys::logApiEntryPoints, "true");
        EXPECT_TRUE(Config<ConfigKeys::logApiEntryPoints>::value());
        // The test's own suite object was released; the store's lives as long as the process.
        EXPECT_EQ(DefaultsSuite::madeCount(), 2);
        EXPECT_EQ(DefaultsSuite::liveCount(), 1);
    });
}

VEYR_CHILD_MAIN(ReadSupersampleFactor)
{
    // The parent's HOME, before the first read fixes where the suite lives.
    VeyrTest::setEnv("HOME", std::getenv("MAC_TEST_SUITE_HOME"));
    VeyrTest::answerParent(
        boost::lexical_cast<std::string>(Config<ConfigKeys::compositorSupersampleFactor>::value()));
}

TEST(MacConfigStore, AValueWrittenByOneProcessIsReadByTheNext)
{
    Config<ConfigKeys::compositorSupersampleFactor>::set(0.8f);
    const std::string home = std::getenv("HOME");
    VeyrTest::ChildProcess child("ReadSupersampleFactor", {"MAC_TEST_SUITE_HOME=" + home});
    EXPECT_EQ(child.answer(), "0.800000012");
    EXPECT_EQ(child.wait(), 0);
}

} // namespace
