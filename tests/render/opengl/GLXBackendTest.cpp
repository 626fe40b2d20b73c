// ctest-labels: gl x11
// The GLX backend on a real X server (Xvfb, whose GLX draws with llvmpipe): both factories, the
// frames it draws and swaps as the server's pixels show them, its event thread under a stream
// of input, and the GLX context it owns.
// Before the backend's header, which brings X's (whose Bool macro breaks the configuration's).
#include "support/ScopedConfig.h"

#include "render/opengl/linux/GLXBackend.h"

#include "GlxContextCount.h"
#include "backends/linux/BackendCandidates.h"
#include "common/AppLifecycleManager.h"
#include "common/Localization.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"
#include "render/WindowEvents.h"
#include "render/opengl/GlResource.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/OpenDescriptors.h"
#include "support/TempHome.h"
#include "support/Thrown.h"
#include "support/XPeer.h"
#include "support/XvfbFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;

namespace {

using Rgb = uint32_t; // 0xRRGGBB, as the server's 24-bit TrueColor visual holds a pixel

constexpr Rgb kRed = 0xff0000;
constexpr Rgb kGreen = 0x00ff00;
constexpr Rgb kBlue = 0x0000ff;

WindowCreateParams windowParams(glm::ivec2 size = {320, 240})
{
    WindowCreateParams params;
    params.title = skipLocalization("GLX test");
    params.size = size;
    return params;
}

HmdDisplayInfo smallHmd() { return HmdDisplayInfo{{"VEYR-0"}, {400, 300}}; }

XlibWindow& windowOf(IRenderingBackend& backend) { return static_cast<XlibWindow&>(*backend.getWindow()); }

Window xWindowOf(IRenderingBackend& backend) { return windowOf(backend).xData().lock()->window; }

// Clears the back buffer to the colour and presents it, the way a frame of the backend core
// ends: as a job, the present hook inside it.
void drawFrame(IRenderingBackend& backend, Rgb colour)
{
    auto& gl = dynamic_cast<Backend_OGL&>(backend);
    Base_OGL(gl).glRenderVoid([&](GlContext& context) {
        context.clearColor(((colour >> 16) & 0xff) / 255.0f, ((colour >> 8) & 0xff) / 255.0f, (colour & 0xff) / 255.0f,
                           1.0f);
        context.clear(GlBufferBit::Color);
        // No vertical-sync wait is offered, so the core never waits after a present.
        EXPECT_FALSE(gl.platformPresentBackbuffer());
    });
}

class GLXBackendTest : public XvfbFixture {
protected:
    void SetUp() override
    {
        XvfbFixture::SetUp();
        ASSERT_TRUE(peer.ok());
    }

    // The window's pixel as the server holds it; the swap reaches the server on the backend's
    // own connection, so the test's connection may see it a little later.
    Rgb pixel(Window window, int x, int y)
    {
        XImage* image = XGetImage(peer.display(), window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return 0xdeadbeef;
        const Rgb value = static_cast<Rgb>(XGetPixel(image, 0, 0) & 0xffffff);
        XDestroyImage(image);
        return value;
    }
    ::testing::AssertionResult showsColour(IRenderingBackend& backend, Rgb colour, glm::ivec2 at = {10, 10})
    {
        const Window window = xWindowOf(backend);
        Rgb last = 0;
        if (eventually([&] { return (last = pixel(window, at.x, at.y)) == colour; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << std::hex << "pixel 0x" << last << " instead of 0x" << colour;
    }

    TempHome home;
    // Before the lifecycle manager, whose first log line starts another thread.
    LogCapture log;
    AppLifecycleManager alm{false};
    XPeer peer;
};

TEST_F(GLXBackendTest, EachFactoryMakesItsTypeOnAWindowItDrawsInto)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<IRenderingBackend>(AppLifecycleManager&, std::shared_ptr<XDisplay>)> make;
        BackendType type;
        glm::ivec2 size;
        Rgb colour;
    };
    const Case cases[] = {
        {"windowed", [](auto& alm, auto display) { return makeGLXBackend(alm, display, windowParams({320, 240})); },
         BackendType::NonHMD, {320, 240}, kRed},
        {"extended",
         [](auto& alm, auto display) { return makeGLXExtendedBackend(alm, display, "extended", smallHmd()); },
         BackendType::Extended, {400, 300}, kGreen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::unique_ptr<IRenderingBackend> backend = c.make(alm, connectToX());
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->constants().backendType, c.type);
        EXPECT_NE(backend->constants().flipTextureY, 0u);
        EXPECT_EQ(windowOf(*backend).contentSize(), c.size);

        size_t extensionLines = 0;
        for (const auto& line : log.messages())
            if (line.second.rfind("GLX Extensions: ", 0) == 0) {
                ++extensionLines;
                EXPECT_EQ(line.first, LogLevel::Debug);
                EXPECT_GT(line.second.size(), std::string("GLX Extensions: ").size());
            }
        EXPECT_EQ(extensionLines, 1u);

        drawFrame(*backend, c.colour);
        EXPECT_TRUE(showsColour(*backend, c.colour));
        EXPECT_TRUE(showsColour(*backend, c.colour, c.size - glm::ivec2(1, 1)));
    }
}

TEST_F(GLXBackendTest, NoDisplayGivesNoBackendAndNoLog)
{
    const size_t before = log.messages().size();
    EXPECT_EQ(makeGLXBackend(alm, nullptr, windowParams()), nullptr);
    EXPECT_EQ(makeGLXExtendedBackend(alm, nullptr, "extended", smallHmd()), nullptr);
    EXPECT_EQ(log.messages().size(), before) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(liveGlxContexts, 0);
}

TEST_F(GLXBackendTest, RefusesToShareARenderTexture)
{
    std::unique_ptr<IRenderingBackend> backend = makeGLXBackend(alm, connectToX(), windowParams());
    ASSERT_NE(backend, nullptr);
    auto& gl = dynamic_cast<Backend_OGL&>(*backend);
    Base_OGL(gl).glRenderVoid([&](GlContext& context) {
        EXPECT_EQ(thrownText([&] {
                      gl.platformCreateSharedRenderTexture(context, {64, 64}, SharedTextureAccess::Read,
                                                           RenderTargetOptions{}, TextureSharingOptions{});
                  }),
                  "GLX Not implemented");
    });
}

TEST_F(GLXBackendTest, FramesKeepComingWhileTheEventThreadTakesAStreamOfInput)
{
    std::unique_ptr<IRenderingBackend> backend = makeGLXBackend(alm, connectToX(), windowParams({320, 240}));
    ASSERT_NE(backend, nullptr);
    IWindow& window = *backend->getWindow();
    window.requestMouseInput();
    peer.movePointer(5, 5);

    // Every swap and make-current takes the lock the event thread holds while it reads input:
    // a frame loop that stalled behind it, or a lock-order fault, would never finish.
    std::atomic<bool> injecting{true};
    std::thread injector([&] {
        for (int i = 0; i < 400; ++i) {
            peer.movePointer(10 + i % 200, 10 + i % 150);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        injecting = false;
    });
    int frames = 0;
    size_t moves = 0;
    while (injecting || frames < 20) {
        drawFrame(*backend, frames % 2 ? kBlue : kGreen);
        ++frames;
        for (const auto& event : window.getAndClearEvents())
            moves += dynamic_cast<const WindowEventMouseMove*>(&*event) != nullptr;
    }
    injector.join();
    drawFrame(*backend, kRed);
    EXPECT_TRUE(showsColour(*backend, kRed));
    EXPECT_TRUE(eventually([&] {
        for (const auto& event : window.getAndClearEvents())
            moves += dynamic_cast<const WindowEventMouseMove*>(&*event) != nullptr;
        return moves > 0;
    })) << frames << " frames";
}

TEST_F(GLXBackendTest, TheContextGoesWithItsBackendAndTheNextBackendsDraw)
{
    const Rgb colours[] = {kRed, kGreen, kBlue, kRed};
    size_t descriptorsAfterFirst = 0;
    for (size_t i = 0; i < std::size(colours); ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<IRenderingBackend> backend = makeGLXBackend(alm, connectToX(), windowParams());
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(liveGlxContexts, 1);
        drawFrame(*backend, colours[i]);
        EXPECT_TRUE(showsColour(*backend, colours[i]));
        backend.reset();
        EXPECT_EQ(liveGlxContexts, 0);
        // The first round may leave the driver's own files open for good, and its count may hold
        // one more that is closed later (seen once in five runs under qemu): a bound, not the
        // same count. A descriptor kept per round passes it by the third round.
        if (i == 0)
            descriptorsAfterFirst = openDescriptors();
        else
            EXPECT_LE(openDescriptors(), descriptorsAfterFirst);
    }
}

TEST_F(GLXBackendTest, DestroyingOneBackendLeavesTheOtherCurrentAndDrawing)
{
    // The second one's context is current on this thread when the first goes: only a
    // context of its own may be released by a backend that goes.
    std::unique_ptr<IRenderingBackend> first = makeGLXBackend(alm, connectToX(), windowParams());
    std::unique_ptr<IRenderingBackend> second = makeGLXBackend(alm, connectToX(), windowParams());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(liveGlxContexts, 2);
    drawFrame(*second, kGreen);
    first.reset();
    EXPECT_EQ(liveGlxContexts, 1);
    EXPECT_NE(glXGetCurrentContext(), nullptr);
    drawFrame(*second, kBlue);
    EXPECT_TRUE(showsColour(*second, kBlue));
}

TEST_F(GLXBackendTest, TheWindowedSearchFallsBackToGlxWhenEglIsDisabled)
{
    std::shared_ptr<IRenderingBackend> backend;
    {
        const VeyrTest::ScopedConfig<ConfigKeys::disableOpenGL_EGL> disabled(true);
        backend =
            IRenderingBackend::createWindowedBackend(alm, windowParams(), FlagSet<GraphicsAPI>{GraphicsAPI::OpenGL}, {});
    }
    ASSERT_NE(backend, nullptr);
    EXPECT_NE(dynamic_cast<GLXBackend*>(backend.get()), nullptr);
    EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
    drawFrame(*backend, kGreen);
    EXPECT_TRUE(showsColour(*backend, kGreen));
}

// A server that offers no GLX at all, so it has no double-buffered RGBA visual either.
class GLXBackendWithoutGlxTest : public XvfbFixture {
protected:
    GLXBackendWithoutGlxTest() : XvfbFixture({"-extension", "GLX"}) {}

    LogCapture log;
    AppLifecycleManager alm{false};
};

TEST_F(GLXBackendWithoutGlxTest, NoVisualIsLoggedAndThrownBeforeAnyWindow)
{
    XPeer peer;
    ASSERT_TRUE(peer.ok());
    const size_t windowsBefore = peer.topLevelWindows().size();
    struct Case {
        const char* name;
        std::function<std::unique_ptr<IRenderingBackend>(AppLifecycleManager&, std::shared_ptr<XDisplay>)> make;
    };
    const Case cases[] = {
        {"windowed", [](auto& alm, auto display) { return makeGLXBackend(alm, display, windowParams()); }},
        {"extended",
         [](auto& alm, auto display) { return makeGLXExtendedBackend(alm, display, "extended", smallHmd()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(thrownText([&] { c.make(alm, connectToX()); }).rfind("null ptr of type ", 0), 0u);
        EXPECT_TRUE(log.contains(LogLevel::Error, "No XVisual available")) << ::testing::PrintToString(log.messages());
        EXPECT_EQ(peer.topLevelWindows().size(), windowsBefore);
        EXPECT_EQ(liveGlxContexts, 0);
    }
}

} // namespace
