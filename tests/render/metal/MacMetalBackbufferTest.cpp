// The windowed Metal back buffer and its view on the stand-ins: frames drawn into the layer's
// drawables and presented, the frame period read from the display and when it is read again,
// the failures of that read, the drawable size following the view, and right clicks reaching
// the window.
// ctest-labels: threads
#include "MetalDrawFixture.h"

#include "common/Localization.h"
#include "common/macos/GuiThread.h"
#include "platform/macos/standin/MetalViewControls.h"
#include "platform/macos/standin/WindowSystemControls.h"
#include "render/Window.h"
#include "render/WindowCreateParams.h"
#include "render/WindowEvents.h"
#include "render/metal/MetalWindowedBackbuffer.h"
#include "render/metal/VeyrMetalView.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;
using MacPlatform::MacPoint;
using MacPlatform::MacRect;
using MacPlatform::MacSize;

namespace {

// A borderless window covers its screen: 800 × 600 points, 1600 × 1200 backing pixels.
const MacRect kScreen{{0, 0}, {800, 600}};

class MetalBackbufferTest : public MetalDrawTest {
protected:
    void SetUp() override
    {
        MetalDrawTest::SetUp();
        MacStandIn::resetMetalViews();
        // The screen list must be set before screenAt(0) is asked for the window's screen. The
        // scale of 2.0 is what turns 800 × 600 points into the 1600 × 1200 pixels the tests
        // expect.
        MacStandIn::setScreens({{kScreen, "Built-in", 2.0}});
        WindowCreateParams params;
        params.title = skipLocalization("metal");
        params.size = {800, 600};
        params.screen = MacStandIn::screenAt(0);
        window_ = IWindow::create(params);
    }
    void TearDown() override
    {
        // The back buffer was given the view, and the window holds the host view as its content,
        // so both are dropped before anything is counted.
        backbuffer_.reset();
        window_.reset();
        MacStandIn::resetMetalViews();
        // Each view and layer the view logic made or retained was released exactly once.
        EXPECT_EQ(MacPlatform::MacView::liveCount(), 0); // the host views and the windows' own
        EXPECT_EQ(MacPlatform::MetalLayer::liveCount(), 0);
        MetalDrawTest::TearDown();
    }

    // The view made on the main loop and installed in the window, as the windowed backend does.
    VeyrMetalViewPtr installView()
    {
        VeyrMetalViewPtr view;
        // The lambda writes to a local variable by reference, so the call must not return before
        // it has run; the last argument, true, asks for that.
        runOnGuiThread(
            [&] {
                view = VeyrMetalViewPtr(new VeyrMetalView(backend_->device.get()));
                MacPlatform::MetalViews::setContentView(MacStandIn::windowOf(window_->nativeHandleApple()),
                                                        view->hostView());
            },
            true);
        return view;
    }

    void makeBackbuffer(bool depth = false)
    {
        auto view = installView();
        // The size is in pixels, twice the window's points, and the view is moved in, so the back
        // buffer is its owner from here on.
        backbuffer_ = std::make_shared<MetalWindowedBackbuffer>(backend_, glm::ivec2{1600, 1200}, std::move(view),
                                                                backend_->device.get(), backend_->queue.get(),
                                                                RenderTargetOptions{depth ? 1u : 0u});
    }

    std::unique_ptr<IWindow> window_;
    std::shared_ptr<MetalWindowedBackbuffer> backbuffer_;
};

TEST_F(MetalBackbufferTest, TheViewFollowsItsWindowAndLogsEachRealResizeOnce)
{
    LogCapture log;
    auto view = installView();
    // A plain pointer that stays usable after the view is destroyed below, because the window
    // keeps the host view.
    MacPlatform::HostView* host = view->hostView();
    const auto record = MacStandIn::viewRecord(host);
    EXPECT_EQ(record.autoresizingMask, 18u);
    EXPECT_TRUE(record.wantsLayer);
    EXPECT_TRUE(record.observingFrame);
    ASSERT_NE(view->metalLayer(), nullptr);
    auto layer = MacStandIn::layerRecord(view->metalLayer());
    EXPECT_TRUE(layer.opaque);
    EXPECT_EQ(layer.device, backend_->device.get());

    std::ostringstream pointer;
    pointer << static_cast<const void*>(view.get());
    // The logged size is in pixels: 800 × 600 points at scale 2 give 1600 × 1200. Installing the
    // view has already logged it once.
    const std::string resized = "Metal view " + pointer.str() + " resize: 1600.000000 1200.000000";
    EXPECT_EQ(log.count(resized), 1u);
    MacStandIn::resizeView(host, {800, 600}); // the same size: nothing
    EXPECT_EQ(log.count(resized), 1u);
    MacStandIn::resizeView(host, {400, 300});
    EXPECT_EQ(log.count("Metal view " + pointer.str() + " resize: 800.000000 600.000000"), 1u);
    // A change of scale alone counts as a resize too: 400 × 300 points now mean 400 × 300 pixels
    // instead of 800 × 600.
    MacStandIn::changeBackingScale(host, 1.0);
    EXPECT_EQ(log.count("Metal view " + pointer.str() + " resize: 400.000000 300.000000"), 1u);
    layer = MacStandIn::layerRecord(view->metalLayer());
    EXPECT_EQ(layer.contentsScale, 1.0);
    // One entry each for the install, the smaller frame and the new scale. The resize to the same
    // size added none.
    ASSERT_EQ(layer.drawableSizes.size(), 3u);
    EXPECT_EQ(layer.drawableSizes.back().width, 400);

    runOnGuiThread([&] { view.reset(); }, true);
    // The window keeps the system's view; it reaches nothing of the destroyed view logic.
    MacStandIn::resizeView(host, {200, 100});
}

TEST_F(MetalBackbufferTest, ARightClickOnTheViewQueuesARightButtonEventThroughTheWindow)
{
    auto view = installView();
    window_->requestMouseInput();
    MacStandIn::postRightMouseDown(view->hostView(), MacPoint{10, 500});
    const auto events = window_->getAndClearEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto* down = dynamic_cast<const WindowEventMouseButtonDown*>(events[0].get().get());
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->button, MouseButton::Right);
    // The click's y counts from the bottom of the view and the event's from the top: 600 - 500 =
    // 100. The position stays in points and is not multiplied by the scale.
    EXPECT_EQ(down->position, glm::ivec2(10, 100));
    runOnGuiThread([&] { view.reset(); }, true);
}

TEST_F(MetalBackbufferTest, FramesDrawIntoTheLayersDrawablesAndPresentThem)
{
    makeBackbuffer(/*depth*/ true);
    auto pass = backbuffer_->createRenderPass(nullptr, entity());
    pass->drawWithoutWaiting(LoadAction::Clear);
    const auto buffer = lastBuffer();
    EXPECT_NE(buffer.presented, nullptr);
    EXPECT_TRUE(buffer.committed);
    ASSERT_NE(backbuffer_->depthTexture, nullptr);
    // The depth texture has the pixel size of the back buffer, not the 800 × 600 points of the
    // window.
    EXPECT_EQ(backbuffer_->depthTexture->width(), 1600u);
    EXPECT_EQ(backbuffer_->depthTexture->height(), 1200u);

    // Without a drawable there is nothing to draw into, and drawImpl throws instead of skipping
    // the frame.
    MacStandIn::refuseNextDrawable();
    EXPECT_NE(thrownText([&] { pass->drawImpl(LoadAction::Clear, false); }).find("null ptr"), std::string::npos);
}

TEST_F(MetalBackbufferTest, TheFramePeriodComesFromTheDisplayAndIsReadAgainOnlyAfterThreeSeconds)
{
    LogCapture log;
    makeBackbuffer();
    auto pass = backbuffer_->createRenderPass(nullptr, nullptr);
    const VSyncTimingInfo timing = pass->draw(LoadAction::Clear);
    // One second divided by 60 Hz, cut to whole microseconds: 16666.67 becomes 16666.
    EXPECT_EQ(timing.frameInterval.count(), 16666);
    EXPECT_EQ(backbuffer_->frameInterval.count(), 16666);
    EXPECT_EQ(log.count("Metal refresh rate: 16666"), 1u);
    EXPECT_EQ(MacStandIn::displayLookups(), 1u);
    const MacRect asked = MacStandIn::lastDisplayRect();
    EXPECT_EQ(asked.size.width, kScreen.size.width);
    EXPECT_EQ(asked.size.height, kScreen.size.height);

    // Changes the rate behind the back buffer's back. The lookup count of 1 after the next draw
    // shows that the display was not asked again.
    MacStandIn::setRefreshRate(0);
    pass->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(MacStandIn::displayLookups(), 1u) << "read again within 3 s";

    // A real wait just past the three seconds, so that the next draw reads the display again and
    // finds the 0 Hz set above.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    // At 0 Hz the period is unknown: the pass times its frames itself (16000 µs the first time).
    EXPECT_EQ(pass->draw(LoadAction::Clear).frameInterval.count(), 16000);
    EXPECT_EQ(MacStandIn::displayLookups(), 2u);
    EXPECT_EQ(backbuffer_->frameInterval.count(), 0);
    EXPECT_EQ(log.count("Metal refresh rate: 0"), 1u);
    EXPECT_EQ(log.count("Metal refresh rate: 16666"), 1u);
}

TEST_F(MetalBackbufferTest, AFailedDisplayReadIsLoggedAndGivesNoPeriod)
{
    struct Case {
        const char* name;
        int32_t error;
        uint32_t count;
        bool refuseMode;
        std::string message;
    };
    const Case cases[] = {
        {"lookup error", 1001, 1, false, "CGGetDisplaysWithRect: 1001"},
        {"no display", 0, 0, false, "No display for window"},
        {"no mode", 0, 1, true, "null ptr of type"},
    };
    makeBackbuffer();
    for (const Case& c : cases) {
        // Starts from a good period, so the 0 expected afterwards proves that the failed read
        // cleared it.
        backbuffer_->frameInterval = std::chrono::microseconds(16666);
        // Each case sets both controls, so no failure from the case before is left over.
        MacStandIn::setDisplayLookup(c.error, c.count);
        MacStandIn::refuseDisplayMode(c.refuseMode);
        // Made anew for each case, so an error logged by an earlier one cannot satisfy the search.
        LogCapture log;
        // Called directly and three times in quick succession: the three-second limit seen when
        // drawing does not apply to this method.
        backbuffer_->updateFrameInterval();
        EXPECT_EQ(backbuffer_->frameInterval.count(), 0) << c.name;
        bool found = false;
        // The message only has to begin with the expected text, since the null pointer error goes
        // on with a type name.
        for (const auto& line : log.messages())
            found |= line.first == LogLevel::Error &&
                     line.second.rfind("Unable to get refresh rate of window: " + c.message, 0) == 0;
        EXPECT_TRUE(found) << c.name;
    }
}

TEST_F(MetalBackbufferTest, RefreshRatesBecomeWholeMicroseconds)
{
    // The fraction is cut and not rounded: 1,000,000 / 60 is 16666.67 and gives 16666, while
    // 1,000,000 / 59.94 is 16683.35 and gives 16683.
    EXPECT_EQ(frameIntervalOfRate(60).count(), 16666);
    EXPECT_EQ(frameIntervalOfRate(90).count(), 11111);
    EXPECT_EQ(frameIntervalOfRate(59.94).count(), 16683);
    EXPECT_EQ(frameIntervalOfRate(0).count(), 0);
}

// A rate the display reported as not-a-number, negative, infinite or tiny used to be converted
// without a check (undefined behaviour, caught by the sanitizer); it is no rate, as 0 is.
TEST_F(MetalBackbufferTest, RatesThatAreNoRateGiveNoInterval)
{
    // The zeros have different causes. A rate of 1e-300 would need about 1e306 µs, far beyond 64
    // bits; once in two hours is 7,200,000,000 µs, which would fit but is still turned down; 1e9
    // Hz is 0.001 µs, which is cut to 0. One second is still accepted.
    const struct {
        const char* name;
        double hertz;
        int64_t expected;
    } cases[] = {
        {"not a number", std::nan(""), 0},
        {"negative", -60.0, 0},
        {"negative zero", -0.0, 0},
        {"infinite", std::numeric_limits<double>::infinity(), 0},
        {"negative infinite", -std::numeric_limits<double>::infinity(), 0},
        {"tiny", 1e-300, 0},
        {"smallest denormal", std::numeric_limits<double>::denorm_min(), 0},
        {"once in two hours", 1.0 / 7200.0, 0},
        {"once a second", 1.0, 1'000'000},
        {"very fast", 1e9, 0},
        {"240 Hz", 240.0, 4166},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frameIntervalOfRate(c.hertz).count(), c.expected) << c.name;
}

} // namespace
