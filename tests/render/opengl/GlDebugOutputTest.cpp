// ctest-labels: gl
// GL debug output on llvmpipe: switched on only with GL_KHR_debug, a provoked GL error arriving as
// one log line, and the callback's severity table and line format.
#include "render/opengl/GlDebugOutput.h"

#include "common/TextBuilder.h"
#include "render/opengl/GlFunctionTable.h"
#include "support/EglFixture.h"
#include "support/LogCapture.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Veyr::LogLevel;
using VeyrTest::EglFixture;
using VeyrTest::LogCapture;
using Lines = std::vector<std::pair<LogLevel, std::string>>;

// Walks the extension list by index, one glGetStringi call per entry, so a GL context must be
// current when it runs. The count starts at 0, so if the query writes nothing the loop is skipped
// and the answer is false.
bool driverHasKhrDebug()
{
    GLint count = 0;
    GL::glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i)
        if (std::strcmp(reinterpret_cast<const char*>(GL::glGetStringi(GL_EXTENSIONS, i)), "GL_KHR_debug") == 0)
            return true;
    return false;
}

// The line's start as the log prints the user parameter.
std::string linePrefix(const void* userParameter, GLenum source, GLenum type)
{
    // The pointer goes through TextBuilder because its printed form is not spelled out here. The
    // text ends after the type's comma, so callers append the id and message: source 3 and type 4
    // give "GL Debug(<pointer>, 3, 4, ", then "5): abc".
    Veyr::Details::TextBuilder b;
    b << "GL Debug(" << userParameter << ", " << static_cast<unsigned>(source) << ", " << static_cast<unsigned>(type)
      << ", ";
    return b.text;
}

using GlDebugOutput = EglFixture;

TEST_F(GlDebugOutput, ProvokedErrorArrivesAsOneLine)
{
    LogCapture log;
    int owner = 0; // stands for the GL context wrapper that passes itself
    Veyr::enableGlDebugOutputIfPossible(driverHasKhrDebug, &owner);
    EXPECT_EQ(log.messages(), (Lines{{LogLevel::Debug, "Enabled GL debug output"}}));
    EXPECT_TRUE(GL::glIsEnabled(GL_DEBUG_OUTPUT));
    EXPECT_TRUE(GL::glIsEnabled(GL_DEBUG_OUTPUT_SYNCHRONOUS));
    // Drops the line about enabling, so that the count below covers the provoked error alone.
    log.clear();

    GL::glEnable(0xFFFF); // GL_INVALID_ENUM, reported synchronously on this thread
    const Lines lines = log.messages();
    // Has to be an ASSERT: the checks below index lines[0], which does not exist if nothing was
    // logged. The failure text guards against the same case.
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0].second);
    EXPECT_EQ(lines[0].first, LogLevel::Error); // Mesa reports errors at high severity
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test. The id and the wording come from the driver and are checked more loosely below.
    EXPECT_EQ(lines[0].second.rfind(linePrefix(&owner, GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR), 0), 0u)
        << lines[0].second;
    EXPECT_NE(lines[0].second.find("): "), std::string::npos);
    EXPECT_NE(lines[0].second.find("GL_INVALID_ENUM"), std::string::npos) << lines[0].second;
    EXPECT_EQ(GL::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM)); // the error itself stays for its reader
}

TEST_F(GlDebugOutput, WithoutTheExtensionOrOnFailureNothingIsSwitchedOn)
{
    struct Case {
        // May throw as well as answer. The second case expects the exception to end up as one
        // error line carrying its text, not to reach the caller.
        std::function<bool()> hasKhrDebug;
        Lines expected;
    };
    const Case cases[] = {
        {[] { return false; },
         {{LogLevel::Debug, "Not enabling GL debug output because GL_KHR_debug is not supported"}}},
        {[]() -> bool { throw std::runtime_error("invalid number of extensions: -1"); },
         {{LogLevel::Error, "Unable to enable gl debug output: invalid number of extensions: -1"}}},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the previous case's lines out of the comparison.
        LogCapture log;
        Veyr::enableGlDebugOutputIfPossible(c.hasKhrDebug, nullptr);
        EXPECT_EQ(log.messages(), c.expected);
        EXPECT_FALSE(GL::glIsEnabled(GL_DEBUG_OUTPUT));
    }
}

// Calls the logging function directly with made-up numbers, so no driver message is needed. The
// unknown severity 7 expects two lines in this order: the complaint about the level, then the
// message itself, still logged as an error.
TEST(GlDebugOutputLogger, SeverityTableAndLineFormat)
{
    struct Case {
        GLenum severity;
        Lines expected;
    };
    const std::string line = linePrefix(nullptr, 3, 4) + "5): abc";
    const Case cases[] = {
        {GL_DEBUG_SEVERITY_HIGH, {{LogLevel::Error, line}}},
        {GL_DEBUG_SEVERITY_MEDIUM, {{LogLevel::Warning, line}}},
        {GL_DEBUG_SEVERITY_LOW, {{LogLevel::Debug, line}}},
        {GL_DEBUG_SEVERITY_NOTIFICATION, {{LogLevel::Debug, line}}},
        {7, {{LogLevel::Error, "Uknown gl severity level: 7"}, {LogLevel::Error, line}}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Veyr::logGlDebugMessage(3, 4, 5, c.severity, 3, "abcdef", nullptr); // only the given length
        EXPECT_EQ(log.messages(), c.expected) << c.severity;
    }
}

TEST(GlDebugOutputLogger, MessageLengthAndUserParameter)
{
    LogCapture log;
    const int owner = 0;
    // A negative length means the text is null-terminated and is taken whole, while 0 in the next
    // call leaves just the prefix.
    Veyr::logGlDebugMessage(0x8246, 0x824C, 1280, GL_DEBUG_SEVERITY_LOW, -1, "whole text", &owner);
    Veyr::logGlDebugMessage(0x8246, 0x824C, 1280, GL_DEBUG_SEVERITY_LOW, 0, "", &owner);
    const std::string prefix = linePrefix(&owner, 0x8246, 0x824C) + "1280): ";
    EXPECT_EQ(log.messages(), (Lines{{LogLevel::Debug, prefix + "whole text"}, {LogLevel::Debug, prefix}}));
}

} // namespace
