// ctest-labels: gl
// The OpenGL backend's fences on llvmpipe, with glClientWaitSync answered by a shim where the
// software rasteriser cannot be made to time out or fail.
#include "render/opengl/FenceOGL.h"
#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/TestBackendOGL.h"
#include "support/Thrown.h"

namespace {

using Veyr::Fence_OGL;
using VeyrTest::GlBackendFixture;
using VeyrTest::RawGl;
using VeyrTest::thrownText;

using FenceOGLTest = GlBackendFixture;

TEST_F(FenceOGLTest, AFenceOnFinishedWorkReturnsAndKeepsReturning)
{
    auto backend = makeOwned();
    std::unique_ptr<Veyr::IFence> fence = backend->injectGpuFence();
    ASSERT_TRUE(fence);
    EXPECT_FALSE(fence->allowsDeferredPublication());
    // glFinish blocks until the queued GL work is done, so the fence has been passed before the
    // first wait and the test does not depend on timing.
    RawGl().glFinish();
    fence->wait();
    // Waiting must not use up the sync object: a second wait on the same fence has to return as
    // well.
    fence->wait();
}

TEST_F(FenceOGLTest, TheSyncObjectIsDeletedWithTheFence)
{
    auto backend = makeOwned();
    std::unique_ptr<Veyr::IFence> fence = backend->injectGpuFence();
    // The handle is copied out because the fence, and its member with it, is gone after the reset.
    const GLsync sync = *dynamic_cast<Fence_OGL&>(*fence).sync.id;
    RawGl gl;
    EXPECT_TRUE(gl.glIsSync(sync));
    fence.reset();
    EXPECT_FALSE(gl.glIsSync(sync));
}

// The shim takes a plain function, which cannot capture, so each case passes its answer through
// this global.
GLenum answerOfClientWaitSync = GL_ALREADY_SIGNALED;
GLenum answerClientWaitSync(GLsync, GLbitfield, GLuint64) { return answerOfClientWaitSync; }

TEST_F(FenceOGLTest, AFenceNotPassedOrAFailedWaitThrowsTheResultNumber)
{
    auto backend = makeOwned();
    std::unique_ptr<Veyr::IFence> fence = backend->injectGpuFence();
    Veyr::GlSlotShim<GLenum, GLsync, GLbitfield, GLuint64> shim(&GL::glClientWaitSync, &answerClientWaitSync);
    struct Case {
        GLenum answer;
        const char* expected;
    };
    // The number in the message is the distance from GL_ALREADY_SIGNALED (0x911A): a timeout is
    // 0x911B, giving 1, and a failed wait 0x911D, giving 3.
    for (const Case& c : {Case{GL_TIMEOUT_EXPIRED, "Invalid fence result 1"}, Case{GL_WAIT_FAILED, "Invalid fence result 3"},
                          Case{GL_CONDITION_SATISFIED, "<no exception>"}, Case{GL_ALREADY_SIGNALED, "<no exception>"}}) {
        answerOfClientWaitSync = c.answer;
        EXPECT_EQ(thrownText([&] { fence->wait(); }), c.expected) << std::hex << c.answer;
    }
}

// A null sync is how glFenceSync reports failure.
GLsync noSync(GLenum, GLbitfield) { return nullptr; }

TEST_F(FenceOGLTest, AFenceWithoutASyncObjectThrowsNullId)
{
    auto backend = makeOwned();
    std::unique_ptr<Veyr::IFence> fence;
    {
        Veyr::GlSlotShim<GLsync, GLenum, GLbitfield> shim(&GL::glFenceSync, &noSync);
        fence = backend->injectGpuFence();
    }
    // Creation does not report the failure; a fence still comes back, and only its wait throws.
    ASSERT_TRUE(fence);
    EXPECT_EQ(thrownText([&] { fence->wait(); }), "null id");
}

} // namespace
