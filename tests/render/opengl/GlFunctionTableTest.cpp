// ctest-labels: gl
// The GL function table over the real GL library on llvmpipe: lazy resolution slot by slot, the
// entry points' own results, and the shim hook the other GL tests count and answer calls with.
// Each test runs in a process of its own, so each starts with an empty table.
#include "render/opengl/GlFunctionTable.h"

#include "support/EglFixture.h"
#include "support/FreshProcess.h"
#include "support/Thrown.h"

#include <dlfcn.h>

namespace {

using Veyr::GlSlotShim;
using Veyr::resolvedGlEntryPoints;
using VeyrTest::EglFixture;
using VeyrTest::thrownText;

using GlFunctionTable = EglFixture;

TEST_F(GlFunctionTable, FirstCallResolvesOnlyItsOwnSlot)
{
    // The slots are filled once per process: all empty at the start only in a fresh one.
    VeyrTest::inFreshProcess([&] {
        EXPECT_TRUE(resolvedGlEntryPoints().empty());
        const GLubyte* version = GL::glGetString(GL_VERSION);
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(reinterpret_cast<const char*>(version), egl().version());
        EXPECT_EQ(resolvedGlEntryPoints(), std::vector<std::string>{"glGetString"});
        // The slot holds what the library itself exports under the name.
        void* library = ::dlopen("libOpenGL.so.0", RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr);
        GlSlotShim<const GLubyte*, GLenum> shim(&GL::glGetString, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(shim.original()), ::dlsym(library, "glGetString"));
        ::dlclose(library);
    });
}

TEST_F(GlFunctionTable, ResultsOfArgumentlessEntryPointsComeBackUnchanged)
{
    const GLuint program = GL::glCreateProgram();
    EXPECT_NE(program, 0u);
    GLint deleteStatus = -1;
    GL::glGetProgramiv(program, GL_DELETE_STATUS, &deleteStatus);
    EXPECT_EQ(deleteStatus, GL_FALSE); // a live program object of the context
    EXPECT_EQ(GL::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GL::glDeleteProgram(program);

    GL::glEnable(0xFFFF);
    EXPECT_EQ(GL::glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_EQ(GL::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

int bindCalls = 0;
GlSlotShim<void, GLenum, GLuint>::Function realBindTexture = nullptr;

void countBindTexture(GLenum target, GLuint texture)
{
    ++bindCalls;
    realBindTexture(target, texture);
}

TEST_F(GlFunctionTable, ShimCountsAndForwardsUntilItEnds)
{
    GLuint texture = 0;
    GL::glGenTextures(1, &texture);
    GLint bound = -1;
    {
        GlSlotShim shim(&GL::glBindTexture, &countBindTexture);
        realBindTexture = shim.original();
        ASSERT_NE(realBindTexture, nullptr); // made by the shim from an untouched slot
        GL::glBindTexture(GL_TEXTURE_2D, texture);
        EXPECT_EQ(bindCalls, 1);
        GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        EXPECT_EQ(bound, static_cast<GLint>(texture));
    }
    GL::glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(bindCalls, 1);
    GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    GL::glDeleteTextures(1, &texture);
}

GLenum answerTimeout(GLsync, GLbitfield, GLuint64) { return GL_TIMEOUT_EXPIRED; }
GLenum answerWaitFailed(GLsync, GLbitfield, GLuint64) { return GL_WAIT_FAILED; }

// Nested shims of one wrapper: the inner answers while it lives, then the outer again, then GL.
TEST_F(GlFunctionTable, NestedShimsEndInReverseOrder)
{
    GLsync sync = GL::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    ASSERT_NE(sync, nullptr);
    {
        GlSlotShim outer(&GL::glClientWaitSync, &answerTimeout);
        {
            GlSlotShim inner(&GL::glClientWaitSync, &answerWaitFailed);
            EXPECT_EQ(inner.original(), &answerTimeout);
            EXPECT_EQ(GL::glClientWaitSync(sync, 0, 0), static_cast<GLenum>(GL_WAIT_FAILED));
        }
        EXPECT_EQ(GL::glClientWaitSync(sync, 0, 0), static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
    }
    const GLenum real = GL::glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
    EXPECT_TRUE(real == GL_ALREADY_SIGNALED || real == GL_CONDITION_SATISFIED) << real;
    GL::glDeleteSync(sync);
}

TEST(GlFunctionTableHook, RefusesAnAddressThatIsNoWrapper)
{
    EXPECT_EQ(thrownText([] { GlSlotShim<GLenum, GLsync, GLbitfield, GLuint64> shim(&answerTimeout, &answerTimeout); }),
              "not a GL wrapper");
}

} // namespace
