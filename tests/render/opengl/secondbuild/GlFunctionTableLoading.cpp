// The GL function table built a second time into this test program, pointed by the build at a
// GL library that does not exist (VEYR_TEST_NO_GL_LIBRARY) or at a stand-in that exports only
// glGetString, glGetError and glCreateProgram (VEYR_TEST_FEW_GL_NAMES, the library's path).
#include "render/opengl/GlFunctionTable.h"

#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using VeyrTest::LogCapture;
using VeyrTest::thrownText;

// One call of each shape of wrapper: no argument, a pointer result, many arguments, a sync.
const std::vector<std::pair<const char*, std::function<void()>>> kCalls = {
    {"glGetString", [] { GL::glGetString(GL_VERSION); }},
    {"glCreateProgram", [] { GL::glCreateProgram(); }},
    {"glGetError", [] { GL::glGetError(); }},
    {"glBindTexture", [] { GL::glBindTexture(GL_TEXTURE_2D, 1); }},
    {"glTexImage2D", [] { GL::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); }},
    {"glClientWaitSync", [] { GL::glClientWaitSync(nullptr, 0, 0); }},
};

#if defined(VEYR_TEST_NO_GL_LIBRARY)

TEST(GlFunctionTableWithoutLibrary, OneWarningThenEveryWrapperThrows)
{
    LogCapture log;
    for (int round = 0; round < 2; ++round)
        for (const auto& [name, call] : kCalls)
            EXPECT_EQ(thrownText(call), std::string("Unable to invoke ") + name + ": opengl lib doesn't exist");
    const std::vector<std::pair<Veyr::LogLevel, std::string>> expected = {
        {Veyr::LogLevel::Warning, "Unable to load OpenGL module at " VEYR_TEST_NO_GL_LIBRARY}};
    EXPECT_EQ(log.messages(), expected);
    EXPECT_TRUE(Veyr::resolvedGlEntryPoints().empty());
}

// A shim cannot stand in for a library that is not there.
TEST(GlFunctionTableWithoutLibrary, ShimThrowsAsTheWrapper)
{
    EXPECT_EQ(thrownText([] { Veyr::GlSlotShim shim(&GL::glGetError, +[]() -> GLenum { return 0; }); }),
              "Unable to invoke glGetError: opengl lib doesn't exist");
}

#elif defined(VEYR_TEST_FEW_GL_NAMES)

TEST(GlFunctionTableWithFewNames, PresentNamesAnswerWithTheLibrarysValues)
{
    LogCapture log;
    EXPECT_STREQ(reinterpret_cast<const char*>(GL::glGetString(GL_VERSION)), "0.7 few names");
    EXPECT_EQ(GL::glCreateProgram(), 4242u);
    EXPECT_EQ(GL::glGetError(), static_cast<GLenum>(GL_OUT_OF_MEMORY));
    EXPECT_EQ(Veyr::resolvedGlEntryPoints(), (std::vector<std::string>{"glCreateProgram", "glGetError", "glGetString"}));
    EXPECT_TRUE(log.messages().empty());
}

// A missing name fails on every call, with dlerror's text, and never spoils the others.
TEST(GlFunctionTableWithFewNames, MissingNameThrowsOnEveryCallWhileOthersWork)
{
    for (int round = 0; round < 2; ++round) {
        for (const auto& [name, call] : kCalls) {
            const std::string text = thrownText(call);
            if (name == std::string("glGetString") || name == std::string("glCreateProgram") ||
                name == std::string("glGetError")) {
                EXPECT_EQ(text, "<no exception>") << name;
                continue;
            }
            const std::string prefix = std::string("Unable to invoke ") + name + ": dlerror: ";
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
            // glibc's text names the library and the symbol.
            EXPECT_NE(text.find(VEYR_TEST_FEW_GL_NAMES), std::string::npos) << text;
            EXPECT_NE(text.find(std::string("undefined symbol: ") + name), std::string::npos) << text;
        }
    }
    EXPECT_EQ(Veyr::resolvedGlEntryPoints(), (std::vector<std::string>{"glCreateProgram", "glGetError", "glGetString"}));
}

#else
#error "the build names the case: VEYR_TEST_NO_GL_LIBRARY or VEYR_TEST_FEW_GL_NAMES"
#endif

} // namespace
