// ctest-labels: gl threads
// The window-based Apple GL backends: the GL view they install on the main loop, and their GL
// jobs, which run there while the calling thread waits. EGL contexts are current on one thread
// at a time, so each backend is built inside a main-loop job, where its jobs then run.
#include "render/opengl/macos/AppleGLBackend.h"

#include "common/AppLifecycleManager.h"
#include "common/Localization.h"
#include "common/macos/GuiThread.h"
#include "platform/macos/standin/GlContextControls.h"
#include "platform/macos/standin/MainLoopControls.h"
#include "platform/macos/standin/WindowSystemControls.h"
#include "render/Window.h"
#include "render/WindowCreateParams.h"
#include "render/opengl/GlContext.h"
// The stand-in GL runs on EGL's surfaceless platform, chosen for the whole program.
#include "support/EglFixture.h"
#include "support/Thrown.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Veyr::AppleGLBackend;
using Veyr::Base_OGL;
using Veyr::GlContext;
using Veyr::IRenderingBackend;
using Veyr::runOnGuiThread;
using namespace std::chrono_literals;
namespace Platform = Veyr::MacPlatform;

Veyr::WindowCreateParams params()
{
    Veyr::WindowCreateParams p;
    p.title = Veyr::skipLocalization("GL");
    p.size = {640, 480};
    return p;
}

std::shared_ptr<IRenderingBackend> windowedOnMainLoop(Veyr::AppLifecycleManager& lifecycle)
{
    std::shared_ptr<IRenderingBackend> backend;
    runOnGuiThread([&] { backend = Veyr::makeAppleGLWindowedBackend(lifecycle, params()); }, true);
    return backend;
}

class MacAppleGLWindowBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        views = Platform::MacView::liveCount();
        contexts = Platform::GlSystemContext::liveCount();
        formats = Platform::GlPixelFormat::liveCount();
        windows = Platform::MacWindow::liveCount();
    }
    void TearDown() override
    {
        Veyr::MacStandIn::drainMainLoop();
        EXPECT_EQ(Platform::MacView::liveCount(), views);
        EXPECT_EQ(Platform::GlSystemContext::liveCount(), contexts);
        EXPECT_EQ(Platform::GlPixelFormat::liveCount(), formats);
        EXPECT_EQ(Platform::MacWindow::liveCount(), windows);
    }

    Veyr::AppLifecycleManager lifecycle{false};
    long views = 0;
    long contexts = 0;
    long formats = 0;
    long windows = 0;
};

TEST_F(MacAppleGLWindowBackendTest, TheBackendInstallsAGlViewOnTheMainLoop)
{
    auto backend = windowedOnMainLoop(lifecycle);
    ASSERT_TRUE(backend);
    EXPECT_EQ(Veyr::MacStandIn::lastPixelFormatAttributes(),
              (std::vector<int32_t>{99, 0x3200, 8, 24, 11, 8, 5, 73, 72, 0}));
    const Veyr::MacStandIn::GlViewRecord view = Veyr::MacStandIn::lastGlView();
    EXPECT_TRUE(view.madeOnMainLoop);
    EXPECT_EQ(view.frame.size.width, 800);
    EXPECT_EQ(view.frame.size.height, 600);
    EXPECT_EQ(view.autoresizingMask, 18u);
    auto* window = Veyr::MacStandIn::windowOf(backend->getWindow()->nativeHandleApple());
    EXPECT_EQ(Veyr::MacStandIn::windowRecord(window).contentView, view.view);
    EXPECT_EQ(static_cast<AppleGLBackend&>(*backend).context(), view.view->glContext());
    EXPECT_EQ(backend->constants().backendType, Veyr::BackendType::Extended);
    EXPECT_EQ(backend->constants().flipTextureY, 1u);
}

TEST_F(MacAppleGLWindowBackendTest, AJobFromAWorkerRunsOnTheMainLoopWhileTheWorkerWaits)
{
    auto backend = windowedOnMainLoop(lifecycle);
    auto& apple = static_cast<AppleGLBackend&>(*backend);
    std::thread::id ranOn;
    bool finished = false;
    const uint64_t before = Veyr::MacStandIn::setCurrentCount();
    GlContext* outer = nullptr;
    GlContext* inner = nullptr;
    Base_OGL(apple).glRenderVoid([&](GlContext& gl) {
        // Long enough that a caller not waiting would be past its check below.
        std::this_thread::sleep_for(50ms);
        ranOn = std::this_thread::get_id();
        outer = &gl;
        Base_OGL(apple).glRenderVoid([&](GlContext& nested) { inner = &nested; });
        finished = true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(ranOn, Veyr::MacStandIn::mainLoopThread());
    // The nested job ran at once, on the same GlContext, without making current again.
    EXPECT_EQ(inner, outer);
    EXPECT_EQ(Veyr::MacStandIn::setCurrentCount(), before + 1);
}

TEST_F(MacAppleGLWindowBackendTest, TheExtendedFactoryNeedsAWindow)
{
    EXPECT_EQ(VeyrTest::thrownText([&] { Veyr::makeAppleGLExtendedBackend(lifecycle, nullptr); })
                  .rfind("null ptr of type ", 0),
              0u);
}

TEST(MacAppleGLWindowBackendDeathTest, AFailureInsideAJobOnTheMainLoopEndsTheProcess)
{
    EXPECT_EXIT(
        {
            // Set in the death test's own fresh process, before it logs.
            VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
            Veyr::AppLifecycleManager lifecycle{false};
            auto backend = windowedOnMainLoop(lifecycle);
            Base_OGL(static_cast<AppleGLBackend&>(*backend)).glRenderVoid([](GlContext&) {
                throw std::runtime_error("GL broke");
            });
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(123), "Fatal error in PerformBlock: GL broke");
}

} // namespace
