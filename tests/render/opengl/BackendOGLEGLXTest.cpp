// ctest-labels: gl x11
// The EGL backend on Xlib windows under Xvfb: pixels read back from the server after the swap.
#include "render/opengl/linux/BackendOGLEGL.h"

#include "EglPixels.h"
#include "backends/linux/BackendCandidates.h"
#include "common/AppLifecycleManager.h"
#include "common/FlagSet.h"
#include "common/Localization.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"
#include "render/opengl/GlResource.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/OpenDescriptors.h"
#include "support/ScopedConfig.h"
#include "support/Thrown.h"
// Last: Xlib's macros clash with names of the headers above.
#include "platform/linux/XlibWindow.h"
#include "support/XvfbFixture.h"
#include "support/ProgramEnv.h"

#include <gtest/gtest.h>

#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>

using namespace Veyr;
using namespace VeyrTest;

namespace {

// The default display of EGL on the X server that DISPLAY names, on the software rasteriser.
// Mesa reads both when EGL is first used and keeps threads from then on: set before any test.
[[maybe_unused]] const bool eglOnX = programEnvironment("EGL_PLATFORM", "x11") && programEnvironment("LIBGL_ALWAYS_SOFTWARE", "1");

class EglXBackendTest : public XvfbFixture {
protected:
    void SetUp() override
    {
        XvfbFixture::SetUp();
        if (HasFatalFailure())
            return;
        display = connectToX();
        ASSERT_NE(display, nullptr);
        reader = XOpenDisplay(nullptr);
        ASSERT_NE(reader, nullptr);
    }
    void TearDown() override
    {
        if (reader)
            XCloseDisplay(reader);
    }

    static std::shared_ptr<Backend_OGL_EGL> shared(std::unique_ptr<IRenderingBackend> made)
    {
        auto* egl = dynamic_cast<Backend_OGL_EGL*>(made.get());
        if (!egl)
            return nullptr;
        made.release();
        return std::shared_ptr<Backend_OGL_EGL>(egl);
    }

    static Window xWindow(IRenderingBackend& backend)
    {
        return static_cast<XlibWindow*>(backend.getWindow())->xData().lock()->window;
    }

    // The window's pixel as the server holds it, 0xRRGGBB.
    unsigned long serverPixel(Window window, int x, int y)
    {
        XSync(reader, False);
        XImage* image = XGetImage(reader, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return ~0ul;
        const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }

    // The server shows the swapped frame once the driver's own connection has delivered it.
    bool shows(Window window, int x, int y, unsigned long expected)
    {
        return eventually([&] { return serverPixel(window, x, y) == expected; });
    }

    // Clears the back buffer to the colour and presents it; true when present gave no wait.
    bool drawAndPresent(Backend_OGL_EGL& backend, Rgba8 colour)
    {
        clearAndReadBack(backend, colour);
        return !Base_OGL(backend).glRender([&](GlContext&) { return bool(backend.platformPresentBackbuffer()); });
    }

    std::unique_ptr<LogCapture> log = std::make_unique<LogCapture>();
    AppLifecycleManager alm{false};
    std::shared_ptr<XDisplay> display;
    Display* reader = nullptr;
};

WindowCreateParams smallWindow()
{
    WindowCreateParams params;
    params.title = skipLocalization("EGL test");
    params.size = glm::ivec2(320, 240);
    params.position = glm::ivec2(0, 0);
    return params;
}

} // namespace

TEST_F(EglXBackendTest, WindowedBackendDrawsIntoItsWindowAndRunsTheEventThread)
{
    auto backend = shared(makeEGLXBackend(alm, display, smallWindow()));
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
    auto* window = dynamic_cast<XlibWindow*>(backend->getWindow());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(backend->platformGetBackbufferSize(), glm::ivec2(320, 240));
    EXPECT_EQ(thrownText([&] { window->startEventThread(); }), "XlibWindow: event thread already started");

    const Window w = xWindow(*backend);
    EXPECT_TRUE(drawAndPresent(*backend, {255, 0, 0, 255}));
    EXPECT_TRUE(shows(w, 10, 10, 0xFF0000u)) << std::hex << serverPixel(w, 10, 10);
    EXPECT_TRUE(drawAndPresent(*backend, {0, 0, 255, 255}));
    EXPECT_TRUE(shows(w, 300, 200, 0x0000FFu)) << std::hex << serverPixel(w, 300, 200);
    for (const auto& [level, text] : log->messages())
        EXPECT_NE(level, LogLevel::Error) << text;
}

TEST_F(EglXBackendTest, ExtendedBackendIsNonHmdOnAFullScreenWindowOfTheHeadsetSize)
{
    const HmdDisplayInfo hmd{{"VEYR VR"}, {640, 480}};
    auto backend = shared(makeEGLXExtendedBackend(alm, display, "Headset", hmd));
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
    EXPECT_EQ(backend->platformGetBackbufferSize(), glm::ivec2(640, 480));
    const Window w = xWindow(*backend);
    XWindowAttributes attributes{};
    XGetWindowAttributes(reader, w, &attributes);
    EXPECT_EQ(glm::ivec2(attributes.width, attributes.height), glm::ivec2(640, 480));
    EXPECT_TRUE(drawAndPresent(*backend, {0, 255, 0, 255}));
    EXPECT_TRUE(shows(w, 639, 479, 0x00FF00u)) << std::hex << serverPixel(w, 639, 479);
}

TEST_F(EglXBackendTest, MissingWindowOrDisplayGivesNothing)
{
    const size_t before = log->messages().size();
    EXPECT_EQ(makeEGLXBackend(alm, std::unique_ptr<XlibWindow>()), nullptr);
    EXPECT_EQ(log->messages().size(), before);
    // No display: the window cannot be made, so neither can the backend.
    EXPECT_EQ(makeEGLXBackend(alm, std::shared_ptr<XDisplay>(), smallWindow()), nullptr);
    EXPECT_EQ(makeEGLXExtendedBackend(alm, std::shared_ptr<XDisplay>(), "Headset", HmdDisplayInfo{{}, {640, 480}}),
              nullptr);
}

TEST_F(EglXBackendTest, TwoWindowedBackendsDrawIndependentlyAndOutliveEachOther)
{
    auto first = shared(makeEGLXBackend(alm, display, smallWindow()));
    auto second = shared(makeEGLXBackend(alm, display, smallWindow()));
    ASSERT_TRUE(first && second);
    const Window secondWindow = xWindow(*second);
    EXPECT_TRUE(drawAndPresent(*first, {255, 0, 0, 255}));
    first.reset();
    EXPECT_TRUE(drawAndPresent(*second, {0, 0, 255, 255}));
    EXPECT_TRUE(shows(secondWindow, 5, 5, 0x0000FFu)) << std::hex << serverPixel(secondWindow, 5, 5);
}

// The windowed search with Vulkan off: the EGL backend first; with EGL off too it walks on to
// GLX, and past the DRM backend, which is EGL as well.
TEST_F(EglXBackendTest, WindowedSearchGivesTheEglBackendThenWalksOnAsTheKeysSay)
{
    ScopedConfig<ConfigKeys::disableVulkan> vulkanDisabled(true);
    ScopedConfig<ConfigKeys::disableOpenGL_EGL> eglDisabled(false);
    backendCandidates() = BackendCandidates::defaults();
    std::vector<std::string> calls;
    backendCandidates().makeGLXBackend = [&](AppLifecycleManager&, const BackendCandidates::Display&,
                                             const WindowCreateParams&) {
        calls.push_back("glx");
        return BackendCandidates::Unique();
    };
    backendCandidates().makeEGLDRMBackend = [&](AppLifecycleManager&, const HmdDisplayInfo&, BackendType) {
        calls.push_back("eglDrm");
        return BackendCandidates::Unique();
    };
    const FlagSet<GraphicsAPI> both{GraphicsAPI::Vulkan, GraphicsAPI::OpenGL};

    auto backend = IRenderingBackend::createWindowedBackend(alm, smallWindow(), both, {});
    ASSERT_TRUE(std::dynamic_pointer_cast<Backend_OGL_EGL>(backend));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(backend->constants().flipTextureY, 1u);
    backend.reset();

    eglDisabled.set(true);
    EXPECT_FALSE(IRenderingBackend::createWindowedBackend(alm, smallWindow(), both, {}));
    EXPECT_EQ(calls, std::vector<std::string>{"glx"});
    backendCandidates() = BackendCandidates::defaults();
}

TEST_F(EglXBackendTest, WindowedBackendsMadeAndDestroyedInALoopLeaveNoDescriptor)
{
    shared(makeEGLXBackend(alm, display, smallWindow())).reset();
    const size_t before = openDescriptors();
    for (int i = 0; i < 3; ++i) {
        auto backend = shared(makeEGLXBackend(alm, display, smallWindow()));
        ASSERT_TRUE(backend);
        EXPECT_TRUE(drawAndPresent(*backend, {0, 255, 0, 255}));
    }
    // A bound: the first count may hold one more that is closed later (seen with the program run
    // whole); a descriptor kept per round passes it.
    EXPECT_LE(openDescriptors(), before);
    EXPECT_EQ(EGLResources::displayHolds(::eglGetDisplay(EGL_DEFAULT_DISPLAY)), 0);
}
