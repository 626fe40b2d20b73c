// The public key list: counts, order, and every key's default in a clean home.
#include "common/Config.h"
#include "common/linux/LinuxConfigKeys.h"

#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Veyr;

namespace {

// Finds a key by its exact, case-sensitive name. A name that is not listed gives
// kPublicConfigKeyCount, one past the last valid index, so callers must compare against that
// before they use the result as an index.
size_t indexOf(const char* name)
{
    for (size_t i = 0; i < kPublicConfigKeyCount; ++i)
        if (std::strcmp(publicConfigKeys[i].name, name) == 0)
            return i;
    return kPublicConfigKeyCount;
}

} // namespace

TEST(ConfigKeys, ListCountsAndOrder)
{
    // Indexed by the numeric value of ConfigValueType, so each enumerator used in the table must
    // stay below 5.
    size_t counts[5] = {};
    for (const auto& key : publicConfigKeys) {
        ASSERT_NE(key.name, nullptr);
        counts[static_cast<int>(key.type)]++;
        // Each comparison adds 0 or 1, so the sum is the number of default functions the entry
        // carries. A Bool key with only boolDefault set gives 1 + 0 + 0 + 0 = 1; an entry with
        // none gives 0 and one with two gives 2, and both fail.
        int defaults = (key.boolDefault != nullptr) + (key.intDefault != nullptr) + (key.floatDefault != nullptr) +
                       (key.stringDefault != nullptr);
        EXPECT_EQ(defaults, 1) << key.name;
    }
    // The four counts add up to 161 keys. Adding, removing or retyping a public key means changing
    // the matching number here.
    EXPECT_EQ(counts[static_cast<int>(ConfigValueType::Bool)], 61u);
    EXPECT_EQ(counts[static_cast<int>(ConfigValueType::Int)], 40u);
    EXPECT_EQ(counts[static_cast<int>(ConfigValueType::Float)], 33u);
    EXPECT_EQ(counts[static_cast<int>(ConfigValueType::String)], 27u);

    size_t entryPoints = indexOf("CLIENT_LOG_API_ENTRY_POINTS");
    // This has to stop the test: for a missing name the index would equal the count, and the reads
    // of both neighbours below would go wrong, the second one past the end of the table.
    ASSERT_LT(entryPoints, kPublicConfigKeyCount);
    EXPECT_STREQ(publicConfigKeys[entryPoints - 1].name, "POSITION_TRACKING_CAMERA_DEPTH_OFFSET");
    EXPECT_STREQ(publicConfigKeys[entryPoints + 1].name, "CLIENT_IGNORE_SERVER_KILL_SIGNAL");
    // These two names are left out of the list but can still be read, as the last test in this
    // file shows.
    EXPECT_EQ(indexOf("RENDER_DISABLE_DX11"), kPublicConfigKeyCount);
    EXPECT_EQ(indexOf("RENDER_DISABLE_METAL"), kPublicConfigKeyCount);
    EXPECT_LT(indexOf("ALLOW_VERSIONS_INCOMPABILITY"), kPublicConfigKeyCount);
}

TEST(ConfigKeys, EveryPublicKeyGivesItsDefaultInACleanHome)
{
    // The store keeps its loaded state for the whole process, so the defaults can only be seen in
    // a process where nothing has read a setting yet, with the temporary home in place first.
    VeyrTest::inFreshProcess([&] {
        VeyrTest::TempHome home;
        VeyrTest::LogCapture capture;
        // A variable wins over both file and default, so one inherited from the developer's shell
        // would hide the default under test.
        for (const auto& key : publicConfigKeys)
            VeyrTest::unsetEnv((std::string("VEYR_") + key.name).c_str());

        for (const auto& key : publicConfigKeys) {
            switch (key.type) {
            case ConfigValueType::Bool:
                EXPECT_EQ(Details::getConfigValue<bool>(key.name, key.boolDefault), key.boolDefault()) << key.name;
                break;
            case ConfigValueType::Int:
                EXPECT_EQ(Details::getConfigValue<int32_t>(key.name, key.intDefault), key.intDefault()) << key.name;
                break;
            case ConfigValueType::Float: {
                float got = Details::getConfigValue<float>(key.name, key.floatDefault);
                float want = key.floatDefault();
                // Compares the bits, not the values: a NaN default would match itself, and 0.0
                // would not pass for -0.0.
                EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << key.name;
                break;
            }
            case ConfigValueType::String:
                EXPECT_EQ(Details::getConfigValue<std::string>(key.name, key.stringDefault), key.stringDefault())
                    << key.name;
                break;
            }
        }
        // Reading must leave the home as it was: a default that is handed out is not written to a
        // file.
        EXPECT_FALSE(home.configExists());
        EXPECT_FALSE(VeyrTest::firstConfigLoadReport(capture).second.empty());
        for (const auto& line : capture.messages())
            EXPECT_NE(line.first, LogLevel::Error) << line.second;

        // Spot checks of the compiled values the rest of the library relies on.
        EXPECT_EQ(Config<ConfigKeys::logSendPort>::value(), 5395);
        EXPECT_EQ(Config<ConfigKeys::logSendHost>::value(), "127.0.0.1");
        EXPECT_EQ(Config<ConfigKeys::runtimeIPCPort>::value(), "$VEYR$VeyrService");
        EXPECT_EQ(Config<ConfigKeys::renderTexturePortsDir>::value(), "$VEYR$RenderTextures/");
        // Exact comparison is fine here, as the expected literal is a float too and nothing has
        // been computed from the value.
        EXPECT_EQ(Config<ConfigKeys::iod>::value(), 0.063f);
        EXPECT_EQ(Config<ConfigKeys::compositorSupersampleFactor>::value(), 0.8f);
        EXPECT_EQ(Config<ConfigKeys::compositorDrawTimerBufferUS>::value(), 6000);
        EXPECT_EQ(Config<ConfigKeys::compositorDistortionMeshNumCols>::value(), 32);
        EXPECT_TRUE(Config<ConfigKeys::allowTopDown>::value());
        EXPECT_FALSE(Config<ConfigKeys::vlkRequireValidation>::value());
        EXPECT_FALSE(Config<ConfigKeys::logApiEntryPoints>::value());
        EXPECT_EQ(Config<ConfigKeys::logFileTimeFormat>::value(), "%Y-%m-%d %X");
        EXPECT_EQ(Config<ConfigKeys::languageOverride>::value(), "");
    });
}

TEST(ConfigKeys, StdoutDefaultFollowsTheExportedFlag)
{
    VeyrTest::inFreshProcess([&] {
        VeyrTest::TempHome home;
        VeyrTest::LogCapture capture;
        // With the variable set, the flag would have no say, since it only supplies the default.
        VeyrTest::unsetEnv("VEYR_LOG_WRITE_TO_STDOUT");
        EXPECT_FALSE(Config<ConfigKeys::logWriteToStdout>::value());
        // The flag is a plain byte meant to be set before the log starts; the log (started by the
        // store's first report) has read it by the time the report arrives.
        EXPECT_FALSE(VeyrTest::firstConfigLoadReport(capture).second.empty());
        // The key was already read as false above, so a true result now shows that the default is
        // evaluated again at each read and not remembered from the first.
        logWriteToStdoutDefault = true;
        EXPECT_TRUE(Config<ConfigKeys::logWriteToStdout>::value());
        logWriteToStdoutDefault = false;
    });
}

// Typed access looks a key up by its own name and does not need an entry in publicConfigKeys. One
// key is given through the environment and the other through the file, so both sources are
// covered.
TEST(ConfigKeys, KeysOutsideThePublicListStillResolve)
{
    VeyrTest::inFreshProcess([&] {
        VeyrTest::TempHome home;
        // Written before the first read, because that read is what loads the file.
        home.writeConfig("RENDER_DISABLE_METAL=true\n");
        VeyrTest::LogCapture capture;
        VeyrTest::setEnv("VEYR_RENDER_DISABLE_DX11", "T");
        EXPECT_TRUE(Config<ConfigKeys::disableDX11>::value());
        EXPECT_TRUE(Config<ConfigKeys::disableMetal>::value());
        EXPECT_FALSE(VeyrTest::firstConfigLoadReport(capture).second.empty());
    });
}
