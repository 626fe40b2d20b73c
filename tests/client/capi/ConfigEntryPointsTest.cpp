// The exported configuration calls: their codes, the order of their checks, and the bytes
// they leave in the configuration file.
#include "support/AsCCaller.h"
#include "support/FreshProcessTest.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestEnv.h"

#include "common/Config.h"
#include "common/ConfigKeys.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Veyr;
using VeyrTest::LogCapture;
using VeyrTest::TempHome;

namespace {

// The boolean write with its value passed as a C caller's byte.
VEYR_TEST_AS_C_CALLER Veyr_ErrorCode setBoolByte(const char* key, unsigned char byte)
{
    auto setBool = reinterpret_cast<Veyr_ErrorCode (*)(const char*, unsigned char)>(
        reinterpret_cast<void (*)()>(&veyr_Config_setValue_bool));
    return setBool(key, byte);
}

void collectValue(const char* text, void* userData) { static_cast<std::vector<std::string>*>(userData)->push_back(text); }

// The configuration file's place is fixed at the process's first access, under the HOME of
// that moment: each test runs in a fresh process, where its own home is the one in use.
class ConfigEntryPointsTest : public VeyrTest::FreshProcessTest {
protected:
    // The file's IOD line holds a text that reads back as exactly this float.
    static void expectIodLine(const std::string& file, float value)
    {
        ASSERT_EQ(file.rfind("IOD=", 0), 0u) << file;
        ASSERT_EQ(file.back(), '\n');
        ASSERT_EQ(file.find('\n'), file.size() - 1) << "one line: " << file;
        EXPECT_EQ(convertToType<float>(file.substr(4, file.size() - 5)), value) << file;
    }

    TempHome home_;
};

TEST_F(ConfigEntryPointsTest, CodesForNamesTypesAndNullPointers)
{
    inFreshProcess([&] {
        bool b = true;
        EXPECT_EQ(veyr_Config_getValue_bool("IOD", &b), Veyr_ErrorCode_Config_TypeMismatch);
        EXPECT_TRUE(b) << "a refused read leaves the output as it was";
        EXPECT_EQ(veyr_Config_getValue_bool("iod", &b), Veyr_ErrorCode_Config_DoesntExist);
        EXPECT_EQ(veyr_Config_getValue_bool(nullptr, &b), Veyr_ErrorCode_API_NullInPointer);
        EXPECT_EQ(veyr_Config_getValue_bool("AUTOSTART_SERVICE", nullptr), Veyr_ErrorCode_API_NullInPointer);
        // Backend switches resolve like other keys but are not in the public list.
        EXPECT_EQ(veyr_Config_getValue_bool("RENDER_DISABLE_DX11", &b), Veyr_ErrorCode_Config_DoesntExist);

        int i = 0;
        EXPECT_EQ(veyr_Config_getValue_int("IOD", &i), Veyr_ErrorCode_Config_TypeMismatch);
        EXPECT_EQ(veyr_Config_setValue_int("IOD", 3), Veyr_ErrorCode_Config_TypeMismatch);
        EXPECT_EQ(veyr_Config_setValue_float("LOG_LISTEN_PORT", 3.f), Veyr_ErrorCode_Config_TypeMismatch);
        EXPECT_EQ(veyr_Config_setValue_bool("IOD", true), Veyr_ErrorCode_Config_TypeMismatch);
        EXPECT_EQ(veyr_Config_setValue_string("IOD", "1"), Veyr_ErrorCode_Config_TypeMismatch);
        EXPECT_EQ(veyr_Config_setValue_int(nullptr, 3), Veyr_ErrorCode_API_NullInPointer);
        EXPECT_EQ(veyr_Config_clearValue(nullptr), Veyr_ErrorCode_API_NullInPointer);
        EXPECT_EQ(veyr_Config_clearValue("NO_SUCH_KEY"), Veyr_ErrorCode_Config_DoesntExist);

        std::vector<std::string> got;
        EXPECT_EQ(veyr_Config_getValue_string("NO_SUCH_KEY", nullptr, nullptr), Veyr_ErrorCode_API_NullInPointer);
        EXPECT_EQ(veyr_Config_getValue_string(nullptr, collectValue, &got), Veyr_ErrorCode_API_NullInPointer);
        EXPECT_EQ(veyr_Config_getValue_string("LOG_LISTEN_PORT", collectValue, &got), Veyr_ErrorCode_Config_TypeMismatch);
        EXPECT_EQ(veyr_Config_getValue_string("NO_SUCH_KEY", collectValue, &got), Veyr_ErrorCode_Config_DoesntExist);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(veyr_Config_getValue_string("ASSETS_FOLDER", collectValue, &got), Veyr_ErrorCode_None);
        EXPECT_EQ(got, std::vector<std::string>{"assets"});

        EXPECT_FALSE(home_.configExists()) << "no refused call writes";
    });
}

TEST_F(ConfigEntryPointsTest, NullStringValueIsAnUnknownErrorWhateverTheKey)
{
    inFreshProcess([&] {
        EXPECT_EQ(veyr_Config_setValue_string("RUNTIME_SERVICE_NAME", nullptr), Veyr_ErrorCode_UnknownError);
        EXPECT_EQ(veyr_Config_setValue_string(nullptr, nullptr), Veyr_ErrorCode_UnknownError);
        EXPECT_EQ(veyr_Config_setValue_string(nullptr, "x"), Veyr_ErrorCode_API_NullInPointer);
        EXPECT_TRUE(log_.contains(LogLevel::Error, "Unknown error: Unable to make a string from a null pointer"));
        EXPECT_FALSE(home_.configExists());
    });
}

TEST_F(ConfigEntryPointsTest, DefaultReadAndTheWritesOfIOD)
{
    inFreshProcess([&] {
        // The default value into a file without the key: nothing written. (This comes before any
        // read: the store writes a key that was read while absent, even with its default.)
        EXPECT_EQ(veyr_Config_setValue_float("IOD", 0.063f), Veyr_ErrorCode_None);
        EXPECT_FALSE(home_.configExists());
        float iod = 0.f;
        EXPECT_EQ(veyr_Config_getValue_float("IOD", &iod), Veyr_ErrorCode_None);
        EXPECT_EQ(iod, 0.063f);

        EXPECT_EQ(veyr_Config_setValue_float("IOD", 0.07f), Veyr_ErrorCode_None);
        expectIodLine(home_.readConfig(), 0.07f);
        EXPECT_EQ(veyr_Config_getValue_float("IOD", &iod), Veyr_ErrorCode_None);
        EXPECT_EQ(iod, 0.07f);

        // A reset keeps the line, with the default's text.
        EXPECT_EQ(veyr_Config_clearValue("IOD"), Veyr_ErrorCode_None);
        expectIodLine(home_.readConfig(), 0.063f);

        // One bit off the default is not the default: a file without the key gets the line.
        home_.writeConfig("");
        float nextUp = std::nextafter(0.063f, 1.f);
        std::this_thread::sleep_for(std::chrono::milliseconds(600)); // past the store's reload throttle
        EXPECT_EQ(veyr_Config_setValue_float("IOD", nextUp), Veyr_ErrorCode_None);
        expectIodLine(home_.readConfig(), nextUp);
    });
}

TEST_F(ConfigEntryPointsTest, EnvironmentKeepsPrecedenceOverAWrite)
{
    inFreshProcess([&] {
        VeyrTest::setEnv("VEYR_IOD", "0.05");
        EXPECT_EQ(veyr_Config_setValue_float("IOD", 0.07f), Veyr_ErrorCode_None);
        expectIodLine(home_.readConfig(), 0.07f);
        float iod = 0.f;
        EXPECT_EQ(veyr_Config_getValue_float("IOD", &iod), Veyr_ErrorCode_None);
        EXPECT_EQ(iod, 0.05f);
    });
}

TEST_F(ConfigEntryPointsTest, EachTypeWritesReadsAndResets)
{
    inFreshProcess([&] {
        home_.writeConfig("LOG_LISTEN_PORT=1\n");
        EXPECT_EQ(veyr_Config_setValue_bool("AUTOSTART_SERVICE", false), Veyr_ErrorCode_None);
        EXPECT_EQ(veyr_Config_setValue_int("LOG_LISTEN_PORT", 6001), Veyr_ErrorCode_None);
        EXPECT_EQ(veyr_Config_setValue_string("ASSETS_FOLDER", "/opt/a b"), Veyr_ErrorCode_None);
        EXPECT_EQ(home_.readConfig(), "LOG_LISTEN_PORT=6001\nAUTOSTART_SERVICE=false\nASSETS_FOLDER=/opt/a b\n");

        bool b = true;
        int i = 0;
        std::vector<std::string> s;
        EXPECT_EQ(veyr_Config_getValue_bool("AUTOSTART_SERVICE", &b), Veyr_ErrorCode_None);
        EXPECT_FALSE(b);
        EXPECT_EQ(veyr_Config_getValue_int("LOG_LISTEN_PORT", &i), Veyr_ErrorCode_None);
        EXPECT_EQ(i, 6001);
        EXPECT_EQ(veyr_Config_getValue_string("ASSETS_FOLDER", collectValue, &s), Veyr_ErrorCode_None);
        EXPECT_EQ(s, std::vector<std::string>{"/opt/a b"});

        for (const char* key : {"AUTOSTART_SERVICE", "LOG_LISTEN_PORT", "ASSETS_FOLDER", "IOD"})
            EXPECT_EQ(veyr_Config_clearValue(key), Veyr_ErrorCode_None) << key;
        const int listenDefault = Details::ConfigDefault<ConfigKeys::logListenPort>::defaultValue();
        EXPECT_EQ(home_.readConfig(), "LOG_LISTEN_PORT=" + std::to_string(listenDefault) +
                                          "\nAUTOSTART_SERVICE=true\nASSETS_FOLDER=assets\n")
            << "a reset keeps the lines it had, and adds none";
    });
}

// A line break would end the key's line early and let the rest pose as keys of its own.
TEST_F(ConfigEntryPointsTest, LineBreakInAStringValueIsRefusedAndTheFileKept)
{
    inFreshProcess([&] {
        home_.writeConfig("ASSETS_FOLDER=a\n");
        for (const char* value : {"x\nAUTOSTART_SERVICE=false", "x\rAUTOSTART_SERVICE=false", "\n"}) {
            EXPECT_EQ(veyr_Config_setValue_string("ASSETS_FOLDER", value), Veyr_ErrorCode_API_InvalidArgument);
            EXPECT_EQ(home_.readConfig(), "ASSETS_FOLDER=a\n");
        }
        EXPECT_FALSE(log_.messages().empty());
    });
}

TEST_F(ConfigEntryPointsTest, BoolWriteComparesTheLowestBit)
{
    inFreshProcess([&] {
        // A C caller's bool byte that is not 0 or 1 (passed as the ABI passes a bool: one byte in
        // a register). Its lowest bit, 0, decides.
        EXPECT_EQ(setBoolByte("AUTOSTART_SERVICE", 2), Veyr_ErrorCode_None);
        EXPECT_EQ(home_.readConfig(), "AUTOSTART_SERVICE=false\n");
        EXPECT_EQ(setBoolByte("AUTOSTART_SERVICE", 3), Veyr_ErrorCode_None);
        EXPECT_EQ(home_.readConfig(), "AUTOSTART_SERVICE=true\n");
    });
}

TEST_F(ConfigEntryPointsTest, LogToStdoutDefaultIsReadAtTheCall)
{
    inFreshProcess([&] {
        // The logger reads the key when the store's first report reaches it, so from then on the
        // store holds the key (without a value) and a clear writes the default's text. Waiting for
        // the report first keeps that read from racing the calls below.
        bool value = true;
        EXPECT_EQ(veyr_Config_getValue_bool("AUTOSTART_SERVICE", &value), Veyr_ErrorCode_None);
        VeyrTest::firstConfigLoadReport(log_);
        const bool saved = logWriteToStdoutDefault;
        logWriteToStdoutDefault = true;
        EXPECT_EQ(veyr_Config_getValue_bool("LOG_WRITE_TO_STDOUT", &value), Veyr_ErrorCode_None);
        EXPECT_TRUE(value);
        EXPECT_EQ(veyr_Config_clearValue("LOG_WRITE_TO_STDOUT"), Veyr_ErrorCode_None);
        EXPECT_EQ(home_.readConfig(), "LOG_WRITE_TO_STDOUT=true\n");
        logWriteToStdoutDefault = false;
        EXPECT_EQ(veyr_Config_clearValue("LOG_WRITE_TO_STDOUT"), Veyr_ErrorCode_None);
        EXPECT_EQ(home_.readConfig(), "LOG_WRITE_TO_STDOUT=false\n");
        logWriteToStdoutDefault = saved;
    });
}

TEST_F(ConfigEntryPointsTest, EveryPublicKeyAnswersItsOwnTypeOnly)
{
    inFreshProcess([&] {
        for (const auto& entry : publicConfigKeys) {
            bool b;
            int i;
            float f;
            std::vector<std::string> s;
            const bool isBool = entry.type == ConfigValueType::Bool, isInt = entry.type == ConfigValueType::Int,
                       isFloat = entry.type == ConfigValueType::Float, isString = entry.type == ConfigValueType::String;
            auto expected = [](bool match) { return match ? Veyr_ErrorCode_None : Veyr_ErrorCode_Config_TypeMismatch; };
            EXPECT_EQ(veyr_Config_getValue_bool(entry.name, &b), expected(isBool)) << entry.name;
            EXPECT_EQ(veyr_Config_getValue_int(entry.name, &i), expected(isInt)) << entry.name;
            EXPECT_EQ(veyr_Config_getValue_float(entry.name, &f), expected(isFloat)) << entry.name;
            EXPECT_EQ(veyr_Config_getValue_string(entry.name, collectValue, &s), expected(isString)) << entry.name;
        }
    });
}

} // namespace
