// The windowed and extended Metal backends on the stand-ins: the view made on the main loop and
// shown in the window, the back buffer that takes it over exactly once, frames presented into
// the window's layer, and nothing of the GPU, the view or the window left once all is gone.
// ctest-labels: threads
#include "render/metal/MetalWindowedBackend.h"

#include "common/AppLifecycleManager.h"
#include "common/Localization.h"
#include "platform/macos/AppleWindow.h"
#include "platform/macos/standin/GpuControls.h"
#include "platform/macos/standin/MetalViewControls.h"
#include "platform/macos/standin/WindowSystemControls.h"
#include "render/RenderPass.h"
#include "render/RenderTarget.h"
#include "render/Window.h"
#include "render/WindowCreateParams.h"
#include "render/metal/MetalRenderTarget.h"
#include "render/metal/MetalViewHost.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Veyr;
using namespace Veyr::MacPlatform;
using namespace VeyrTest;

namespace {

// A borderless window covers its screen: 800 × 600 points, 1600 × 1200 backing pixels.
const MacRect kBuiltInScreen{{0, 0}, {800, 600}};

class MacMetalWindowedBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MacStandIn::resetGpu();
        MacStandIn::resetMetalViews();
        MacStandIn::setScreens({{kBuiltInScreen, "Built-in", 2.0}});
        gpuBefore_ = MacStandIn::liveGpuObjects();
        viewsBefore_ = HostView::liveCount();
        windowsBefore_ = MacWindow::liveCount();
        params_.title = skipLocalization("metal");
        params_.size = {800, 600};
        params_.screen = MacStandIn::screenAt(0);
    }
    void TearDown() override
    {
        // The stand-in keeps every installed view until reset, as a window keeps its content view.
        MacStandIn::resetMetalViews();
        MacStandIn::resetGpu();
        EXPECT_EQ(MacStandIn::liveGpuObjects(), gpuBefore_);
        EXPECT_EQ(HostView::liveCount(), viewsBefore_);
        EXPECT_EQ(MacWindow::liveCount(), windowsBefore_);
    }

    AppLifecycleManager alm_{false};
    WindowCreateParams params_;
    long gpuBefore_ = 0;
    long viewsBefore_ = 0;
    long windowsBefore_ = 0;
};

// A window that hands out the layer's own window object where the system's belongs.
class LayerPointerWindow : public AppleWindow {
public:
    using AppleWindow::AppleWindow;
    void* nativeHandleApple() override { return MacStandIn::windowOf(AppleWindow::nativeHandleApple()); }
};

// The window handle used to be cast to the layer's own window object, so a pointer of ours
// where the system's window belongs was given a view.
TEST_F(MacMetalWindowedBackendTest, TheWindowIsFoundByTheSystemsHandleNeverByAPointerOfOurs)
{
    auto window = IWindow::create(params_);
    void* handle = window->nativeHandleApple();
    ASSERT_NE(handle, nullptr);
    MacWindow* ours = MacStandIn::windowOf(handle);
    ASSERT_NE(ours, nullptr);
    EXPECT_NE(handle, static_cast<void*>(ours));
    EXPECT_EQ(MacStandIn::windowOf(ours), nullptr);

    EXPECT_EQ(thrownText([&] {
                  makeMetalExtendedBackend(alm_, std::make_unique<LayerPointerWindow>(params_), {});
              }).rfind("null ptr of type ", 0),
              0u);
}

TEST_F(MacMetalWindowedBackendTest, BothFormsShowAViewAndHandItToOneBackBuffer)
{
    struct Case {
        const char* name;
        bool extended;
    };
    for (const Case c : {Case{"windowed", false}, Case{"extended", true}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::shared_ptr<IRenderingBackend> backend;
        IWindow* given = nullptr;
        if (c.extended) {
            auto window = IWindow::create(params_);
            given = window.get();
            backend = makeMetalExtendedBackend(alm_, std::move(window), {});
        } else {
            backend = makeMetalWindowedBackend(alm_, params_, {});
        }
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
        EXPECT_EQ(backend->constants().flipTextureY, 1u);
        ASSERT_NE(backend->getWindow(), nullptr);
        if (given) {
            EXPECT_EQ(backend->getWindow(), given);
        }
        // The window shows the backend's view, which asked for its layer.
        auto* window = MacStandIn::windowOf(backend->getWindow()->nativeHandleApple());
        HostView* shown = MacStandIn::contentViewOf(window);
        ASSERT_NE(shown, nullptr);
        EXPECT_TRUE(MacStandIn::viewRecord(shown).wantsLayer);
        EXPECT_TRUE(MacStandIn::viewRecord(shown).observingFrame);

        auto backbuffer = backend->createBackbufferImpl();
        ASSERT_TRUE(backbuffer);
        EXPECT_EQ(backbuffer->size(), glm::ivec2(1600, 1200));
        auto* metal = dynamic_cast<MetalRenderTarget*>(backbuffer.get());
        ASSERT_NE(metal, nullptr);
        EXPECT_EQ(metal->frameInterval.count(), 16666);
        EXPECT_EQ(log.count("Metal refresh rate: 16666"), 1u);
        EXPECT_EQ(thrownText([&] { backend->createBackbufferImpl(); }).rfind("null ptr of type ", 0), 0u);

        // A frame goes into the layer's drawable and is presented with its command buffer.
        backbuffer->createRenderPass(nullptr, nullptr)->drawWithoutWaiting(LoadAction::Clear);
        const auto buffers = MacStandIn::commandBuffers();
        ASSERT_EQ(buffers.size(), 1u);
        EXPECT_NE(buffers[0].presented, nullptr);
        EXPECT_TRUE(buffers[0].committed);

        backbuffer.reset();
        backend.reset();
        EXPECT_EQ(MacStandIn::callbacksClearedOffMainLoop(), 0u);
        MacStandIn::resetGpu();
    }
}

TEST_F(MacMetalWindowedBackendTest, AConstructionThatFailsAfterTheViewLetsItGoOnTheMainLoop)
{
    MacStandIn::refuseNext(MacStandIn::GpuMake::CommandQueue);
    EXPECT_EQ(thrownText([&] { makeMetalWindowedBackend(alm_, params_, {}); }), "null ptr of type GpuCommandQueue");
    EXPECT_EQ(MacStandIn::callbacksClearedOffMainLoop(), 0u);
}

TEST_F(MacMetalWindowedBackendTest, ABackendWithoutBackBufferLetsGoOfItsViewAndDevice)
{
    auto backend = makeMetalWindowedBackend(alm_, params_, RenderTargetOptions{1});
    EXPECT_GT(HostView::liveCount(), viewsBefore_);
    backend.reset();
    MacStandIn::resetMetalViews();
    EXPECT_EQ(HostView::liveCount(), viewsBefore_);
    EXPECT_EQ(MacStandIn::liveGpuObjects(), gpuBefore_);
}

TEST_F(MacMetalWindowedBackendTest, NoDefaultDeviceFailsBeforeAnyWindowWork)
{
    MacStandIn::setDefaultDevicePresent(false);
    EXPECT_EQ(thrownText([&] { makeMetalWindowedBackend(alm_, params_, {}); }).rfind("null ptr of type ", 0), 0u);
    EXPECT_EQ(HostView::liveCount(), viewsBefore_);
}

void makeWindowedBackendWithoutViews()
{
    MacStandIn::setScreens({{kBuiltInScreen, "Built-in", 2.0}});
    MacStandIn::refuseViews(true);
    AppLifecycleManager lifecycle{false};
    WindowCreateParams params;
    params.title = skipLocalization("metal");
    params.size = {800, 600};
    params.screen = MacStandIn::screenAt(0);
    makeMetalWindowedBackend(lifecycle, params, {});
}

// The view is made inside the main-loop job, where a failure ends the process.
TEST(MacMetalWindowedBackendDeathTest, ARefusedViewEndsTheProcess)
{
    EXPECT_EXIT(
        {
            // Set in the death test's own fresh process, before it logs.
            VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
            makeWindowedBackendWithoutViews();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(123), "Fatal error in PerformBlock: null ptr of type VeyrMetalView");
}

} // namespace
