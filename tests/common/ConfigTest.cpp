// Typed configuration access: environment over file over default, the conversions, and the
// messages of bad texts and failed writes.
#include "common/Config.h"
#include "common/ConfigStore.h"

#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sys/stat.h>

using namespace Veyr;
using VeyrTest::LogCapture;
using VeyrTest::TempHome;

namespace {

const std::string kBadCast = ": bad lexical cast: source type value could not be interpreted as target";

std::string errorLine(const char* key, const char* source, const std::string& reason)
{
    return std::string("Error processing config value: ") + key + " from " + source + ": " + reason;
}

size_t errorCount(const LogCapture& capture)
{
    size_t n = 0;
    for (const auto& line : capture.messages())
        n += line.first == LogLevel::Error ? 1 : 0;
    return n;
}

} // namespace

TEST(ConfigAccess, EnvironmentOverFileOverDefaultForEachType)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        LogCapture capture;
        home.writeConfig("AUTOSTART_SERVICE=false\nCLIENT_IGNORE_SERVER_KILL_SIGNAL=TRUE\n"
                         "LOG_LISTEN_PORT=6001\nSTEREO_CAMERA_FPS=6002\n"
                         "IOD=0.07\nFOV_IN_DEGREES=100\n"
                         "RUNTIME_SERVICE_NAME=file-service\nLOG_FILE_TIME_FORMAT=%H\n");
        VeyrTest::setEnv("VEYR_AUTOSTART_SERVICE", "T");
        VeyrTest::setEnv("VEYR_LOG_LISTEN_PORT", "-7");
        VeyrTest::setEnv("VEYR_IOD", "1e-2");
        VeyrTest::setEnv("VEYR_RUNTIME_SERVICE_NAME", ""); // set but empty: still the environment's value

        EXPECT_TRUE(Config<ConfigKeys::autostartService>::value());                 // env
        EXPECT_TRUE(Config<ConfigKeys::clientIgnoreServerKillSignal>::value());     // file
        EXPECT_FALSE(Config<ConfigKeys::analyticsLogging>::value());                // default
        EXPECT_EQ(Config<ConfigKeys::logListenPort>::value(), -7);                  // env
        EXPECT_EQ(Config<ConfigKeys::stereoCameraFPS>::value(), 6002);              // file
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 127);               // default
        EXPECT_EQ(Config<ConfigKeys::iod>::value(), 0.01f);                         // env
        EXPECT_EQ(Config<ConfigKeys::fovInDegrees>::value(), 100.0f);               // file
        EXPECT_EQ(Config<ConfigKeys::headOffsetY>::value(), 0.15f);                 // default
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "");             // env
        EXPECT_EQ(Config<ConfigKeys::logFileTimeFormat>::value(), "%H");            // file
        EXPECT_EQ(Config<ConfigKeys::assetsFolder>::value(), "assets");             // default
        EXPECT_EQ(errorCount(capture), 0u);

        // The environment keeps winning right after a write of the same key, which the store
        // holds. (The variable stays: the log's threads run now, and this process ends here.)
        Config<ConfigKeys::logListenPort>::set(6010);
        EXPECT_EQ(Config<ConfigKeys::logListenPort>::value(), -7);
        std::string stored;
        EXPECT_TRUE(Details::configStoreRead("LOG_LISTEN_PORT", stored, nullptr));
        EXPECT_EQ(stored, "6010");

        EXPECT_FALSE(VeyrTest::firstConfigLoadReport(capture).second.empty());
    });
}

TEST(ConfigAccess, AKeyReadAsMissingSeesLaterWritesAndVariables)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        home.writeConfig("IOD=0.07\n");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 127);
        Config<ConfigKeys::iod>::set(0.08f); // a write of another key
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 127);
        Config<ConfigKeys::hardwareTagMask>::set(5);
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 5);
        // The table the exported functions read by name agrees with the typed read.
        int32_t byName = 0;
        for (const auto& key : publicConfigKeys)
            if (std::string(key.name) == "HARDWARE_TAG_MASK")
                byName = Details::getConfigValue<int32_t>(key.name, key.intDefault);
        EXPECT_EQ(byName, 5);
        EXPECT_EQ(home.readConfig(), "IOD=0.0799999982\nHARDWARE_TAG_MASK=5\n");
    });
}

// Each read resolves the key again: a variable set, changed or removed between reads is seen at
// the next one, the file's value once it is gone. Made before the store's first load starts the
// log's threads, so the variable may change between the reads.
TEST(ConfigAccess, EveryReadSeesTheVariableAsItIsNow)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        home.writeConfig("HARDWARE_TAG_MASK=9\nIOD=0.07\n");
        ASSERT_TRUE(VeyrTest::setEnv("VEYR_HARDWARE_TAG_MASK", "5"));
        ASSERT_TRUE(VeyrTest::setEnv("VEYR_IOD", "0.01"));
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 5);
        EXPECT_EQ(Config<ConfigKeys::iod>::value(), 0.01f);
        ASSERT_TRUE(VeyrTest::setEnv("VEYR_HARDWARE_TAG_MASK", "6"));
        ASSERT_TRUE(VeyrTest::setEnv("VEYR_IOD", "0.02"));
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 6);
        EXPECT_EQ(Config<ConfigKeys::iod>::value(), 0.02f);
        ASSERT_TRUE(VeyrTest::unsetEnv("VEYR_HARDWARE_TAG_MASK"));
        ASSERT_TRUE(VeyrTest::unsetEnv("VEYR_IOD"));
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 9);
        EXPECT_EQ(Config<ConfigKeys::iod>::value(), 0.07f);
    });
}

TEST(ConfigAccess, BadTextIsReportedAndTheNextSourceUsed)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        LogCapture capture;
        home.writeConfig("AUTOSTART_SERVICE=false\nLOG_SEND_PORT= 6001\nCOMPANION_ENABLE_OPENVR=yes\nIOD=0.07\n");
        VeyrTest::setEnv("VEYR_AUTOSTART_SERVICE", "1");
        VeyrTest::setEnv("VEYR_IOD", "0.07e");
        VeyrTest::setEnv("VEYR_HARDWARE_TAG_MASK", "");

        EXPECT_FALSE(Config<ConfigKeys::autostartService>::value()); // bad env, file decides
        EXPECT_EQ(Config<ConfigKeys::iod>::value(), 0.07f);          // bad env, file decides
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 127); // empty env, default
        EXPECT_EQ(Config<ConfigKeys::logSendPort>::value(), 5395);   // bad file, default
        EXPECT_FALSE(Config<ConfigKeys::companionEnableOpenVR>::value());

        EXPECT_TRUE(capture.contains(LogLevel::Error, errorLine("AUTOSTART_SERVICE", "envvar", "invalid bool value 1")));
        EXPECT_TRUE(capture.contains(LogLevel::Error, errorLine("IOD", "envvar", "Unable to cast value 0.07e" + kBadCast)));
        EXPECT_TRUE(
            capture.contains(LogLevel::Error, errorLine("HARDWARE_TAG_MASK", "envvar", "Unable to cast value " + kBadCast)));
        EXPECT_TRUE(capture.contains(LogLevel::Error,
                                     errorLine("LOG_SEND_PORT", "nsuserdefaults", "Unable to cast value  6001" + kBadCast)));
        EXPECT_TRUE(capture.contains(LogLevel::Error,
                                     errorLine("COMPANION_ENABLE_OPENVR", "nsuserdefaults", "invalid bool value yes")));
        EXPECT_EQ(errorCount(capture), 5u);

        // Bad stored text stays in the store and is reported at every read.
        EXPECT_FALSE(VeyrTest::firstConfigLoadReport(capture).second.empty());
        capture.clear();
        EXPECT_EQ(Config<ConfigKeys::logSendPort>::value(), 5395);
        EXPECT_EQ(errorCount(capture), 1u);
    });
}

TEST(ConfigConvert, TextsAcceptedAndRejected)
{
    struct BoolCase {
        const char* text;
        int expected; // -1: rejected
    } bools[] = {{"t", 1}, {"TRUE", 1}, {"True", 1}, {"f", 0}, {"FALSE", 0}, {"1", -1}, {"0", -1},
                 {"yes", -1}, {"on", -1}, {"", -1}, {" true", -1}, {"true ", -1}};
    for (const auto& c : bools) {
        if (c.expected < 0)
            EXPECT_THROW(convertToType<bool>(c.text), std::runtime_error) << c.text;
        else
            EXPECT_EQ(convertToType<bool>(c.text), c.expected == 1) << c.text;
    }
    try {
        convertToType<bool>("YES");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid bool value yes");
    }

    struct IntCase {
        const char* text;
        bool ok;
        int32_t expected;
    } ints[] = {{"0", true, 0}, {"+5", true, 5}, {"-12", true, -12}, {"007", true, 7},
                {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
                {"2147483648", false, 0}, {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
                {"", false, 0}, {"+", false, 0}, {"-", false, 0}, {" 5", false, 0}, {"5 ", false, 0},
                {"0x10", false, 0}, {"1.5", false, 0}, {"1e3", false, 0}, {"--1", false, 0}};
    for (const auto& c : ints) {
        if (!c.ok) {
            EXPECT_THROW(convertToType<int32_t>(c.text), std::runtime_error) << c.text;
            continue;
        }
        EXPECT_EQ(convertToType<int32_t>(c.text), c.expected) << c.text;
    }
    try {
        convertToType<int32_t>("0x10");
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to cast value 0x10" + kBadCast);
    }

    struct FloatCase {
        const char* text;
        bool ok;
        float expected;
    } floats[] = {{"0.8", true, 0.8f}, {"-1e3", true, -1000.0f}, {"1.", true, 1.0f}, {"+.5", true, 0.5f},
                  {"1E+2", true, 100.0f}, {"2.5e-1", true, 0.25f}, {"inf", true, INFINITY},
                  {"-Infinity", true, -INFINITY}, {"", false, 0}, {".", false, 0}, {"e5", false, 0},
                  {"1e", false, 0}, {"1e+", false, 0}, {"1+", false, 0}, {"-", false, 0}, {" 1", false, 0},
                  {"1 ", false, 0}, {"1,5", false, 0}, {"0x1p3", false, 0}, {"infinit", false, 0}};
    for (const auto& c : floats) {
        if (!c.ok) {
            EXPECT_THROW(convertToType<float>(c.text), std::runtime_error) << c.text;
            continue;
        }
        EXPECT_EQ(convertToType<float>(c.text), c.expected) << c.text;
    }
    EXPECT_TRUE(std::isnan(convertToType<float>("NaN")));
    EXPECT_TRUE(std::isnan(convertToType<float>("-nan")));
    EXPECT_EQ(convertToType<std::string>(" any text "), " any text ");
}

TEST(ConfigAccess, WrittenTextsReadBackExactly)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        Config<ConfigKeys::iod>::set(0.8f);
        Config<ConfigKeys::fovInDegrees>::set(95.5f);
        Config<ConfigKeys::headOffsetY>::set(1e-5f);
        Config<ConfigKeys::headOffsetZ>::set(1e9f);
        Config<ConfigKeys::userRescanPeriod>::set(-INFINITY);
        Config<ConfigKeys::stereoCameraPID>::set(-42);
        Config<ConfigKeys::analyticsLogging>::set(true);
        Config<ConfigKeys::runtimeServiceName>::set("h=#x");
        EXPECT_EQ(home.readConfig(), "IOD=0.800000012\nFOV_IN_DEGREES=95.5\nHEAD_OFFSET_Y=9.99999975e-06\n"
                                     "HEAD_OFFSET_Z=1e+09\nUSER_RESCAN_PERIOD=-inf\nSTEREO_CAMERA_PID=-42\n"
                                     "ANALYTICS_LOGGING=true\nRUNTIME_SERVICE_NAME=h=#x\n");
        EXPECT_EQ(Config<ConfigKeys::iod>::value(), 0.8f);
        EXPECT_EQ(Config<ConfigKeys::headOffsetY>::value(), 1e-5f);
        EXPECT_EQ(Config<ConfigKeys::userRescanPeriod>::value(), -INFINITY);
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "h=#x");
    });
}

TEST(ConfigAccess, SetterMessages)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        home.writeConfig("KEEP=1\n");
        // The store loads this home's file at the first access below, not before.
        const auto start = std::chrono::steady_clock::now();
        // A line break in a value would plant other keys in the file; it is refused whole.
        try {
            Config<ConfigKeys::runtimeServiceName>::set("evil\nCOMPANION_FILE_NAME=/tmp/x");
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unable to set RUNTIME_SERVICE_NAME (string) to evil\nCOMPANION_FILE_NAME=/tmp/x: "
                                   "config value contains a line feed, carriage return or NUL");
        }
        for (std::string bad : {std::string("a\rb"), std::string("a\0b", 3)})
            EXPECT_THROW(Config<ConfigKeys::runtimeServiceName>::set(bad), std::runtime_error);
        EXPECT_THROW(Details::setConfigValueString<std::string>("A=B", "", "x"), std::runtime_error);
        EXPECT_THROW(Details::setConfigValueString<std::string>("A\nB", "", "x"), std::runtime_error);
        EXPECT_EQ(home.readConfig(), "KEEP=1\n");
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "veyr-service");

        try {
            Details::setConfigValueString<int32_t>("LOG_SEND_PORT", 5395, "12x");
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to set LOG_SEND_PORT (int) to 12x: Unable to cast value 12x" + kBadCast);
        }
        Details::setConfigValueString<float>("IOD", 0.063f, "0.5");
        EXPECT_EQ(home.readConfig(), "KEEP=1\nIOD=0.5\n");

        // A directory where the file should be: the write fails and says so, with the value shown
        // as the message form prints floats.
        ::unlink(home.configPath().c_str());
        ::mkdir(home.configPath().c_str(), 0755);
        std::string what;
        try {
            Config<ConfigKeys::fovInDegrees>::set(90.25f);
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error& e) {
            what = e.what();
            EXPECT_EQ(what.rfind("Unable to set FOV_IN_DEGREES (float) to 90.250000: ", 0), 0u) << what;
        }
        // A write more than 500 ms after the store's last load reloads the file first, and that
        // reload fails here and changes nothing; a loaded machine or an emulated processor can
        // take that long to get here. Within it (certain when all of this took less), the write
        // fails after the in-memory value changed, and that value stays.
        const std::string reloadFailed = ": open: not a regular file";
        const bool reloaded = what.size() >= reloadFailed.size() &&
                              what.compare(what.size() - reloadFailed.size(), reloadFailed.size(), reloadFailed) == 0;
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
            EXPECT_FALSE(reloaded) << what;
        }
        EXPECT_EQ(Config<ConfigKeys::fovInDegrees>::value(), reloaded ? 95.0f : 90.25f) << what;
    });
}

TEST(ConfigAccess, OptionsCarryTheKeysAccessors)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        auto option = makeConfigOption<ConfigKeys::runtimeIPCPort>();
        EXPECT_EQ(option.get(), "$VEYR$VeyrService");
        option.set("/tmp/other");
        EXPECT_EQ(option.get(), "/tmp/other");
        EXPECT_EQ(home.readConfig(), "RUNTIME_IPC_PORT=/tmp/other\n");

        auto null = ConfigOption<std::string>::makeNullConfigOption();
        null.set("ignored");
        EXPECT_EQ(null.get(), "");
        EXPECT_EQ(ConfigOption<int32_t>::makeNullConfigOption().get(), 0);
    });
}
