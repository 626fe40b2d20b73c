// ctest-labels: gl
// The GL tests' own context: if this fails, every other GL test fails for the same reason.
#include "support/EglFixture.h"

#include <thread>

namespace {

using VeyrTest::EglFixture;
using VeyrTest::EglTestContext;
using VeyrTest::eglTestProc;

TEST_F(EglFixture, MakesACurrentSoftwareContextOfTheAgreedSize)
{
    EXPECT_TRUE(egl().isCurrent());
    EXPECT_NE(egl().renderer().find("llvmpipe"), std::string::npos) << egl().renderer();
    EXPECT_NE(egl().version().find("Compatibility Profile"), std::string::npos) << egl().version();
    EGLint width = 0;
    EGLint height = 0;
    ::eglQuerySurface(egl().display(), egl().surface(), EGL_WIDTH, &width);
    ::eglQuerySurface(egl().display(), egl().surface(), EGL_HEIGHT, &height);
    EXPECT_EQ(width, VeyrTest::kEglSurfaceSize);
    EXPECT_EQ(height, VeyrTest::kEglSurfaceSize);
    GLint viewport[4] = {-1, -1, -1, -1};
    eglTestProc<void (*)(GLenum, GLint*)>("glGetIntegerv")(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], VeyrTest::kEglSurfaceSize);
}

// Two contexts in one process (the backend tests make one per backend), each current where it
// was made last, and one context moved to another thread.
TEST_F(EglFixture, SecondContextAndAnotherThread)
{
    EglTestContext second;
    EXPECT_TRUE(second.isCurrent());
    EXPECT_FALSE(egl().isCurrent());
    second.clearCurrent();
    std::thread([&] {
        egl().makeCurrent();
        EXPECT_TRUE(egl().isCurrent());
        egl().clearCurrent();
    }).join();
    egl().makeCurrent();
    EXPECT_TRUE(egl().isCurrent());
}

} // namespace
