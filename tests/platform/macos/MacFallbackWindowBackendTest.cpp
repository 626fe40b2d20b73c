// The window-based Apple GL and Metal backends given the window-less fallback of IWindow::create:
// each factory refuses it before any main-loop job, with its Error line and an empty result.
#include "common/AppLifecycleManager.h"
#include "common/Localization.h"
#include "platform/macos/WindowSystem.h"
#include "platform/macos/standin/GpuControls.h"
#include "platform/macos/standin/MainLoopControls.h"
#include "render/NullWindow.h"
#include "render/RenderingBackend.h"
#include "render/Window.h"
#include "render/WindowCreateParams.h"
#include "render/metal/MetalBackend.h"
#include "render/opengl/macos/AppleGLBackend.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;

namespace {

WindowCreateParams fallbackParams()
{
    WindowCreateParams p;
    p.title = skipLocalization("fallback");
    p.size = {640, 480};
    return p;
}

class MacFallbackWindowBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        windowsBefore_ = MacPlatform::MacWindow::liveCount();
        gpuBefore_ = MacStandIn::liveGpuObjects();
    }
    void TearDown() override
    {
        MacStandIn::refuseHeapBlocks(false);
        MacStandIn::drainMainLoop();
        EXPECT_EQ(MacPlatform::MacWindow::liveCount(), windowsBefore_);
        EXPECT_EQ(MacStandIn::liveGpuObjects(), gpuBefore_);
    }

    AppLifecycleManager lifecycle_{false};
    long windowsBefore_ = 0;
    long gpuBefore_ = 0;
};

// The fallback window used to reach the main loop's job, where its missing window crashed the
// Apple GL backend (a null view) and ended the process through the Metal ones.
TEST_F(MacFallbackWindowBackendTest, EachWindowBasedBackendRefusesTheFallbackWindowBeforeAnyMainLoopJob)
{
    using Make = std::function<std::shared_ptr<IRenderingBackend>(AppLifecycleManager&)>;
    struct Case {
        const char* name;
        Make make;
        std::vector<std::string> errorLines;
    };
    // The windowed factories make their window while the main loop takes no job, so
    // IWindow::create falls back on a NullWindow; the extended ones are handed one.
    const std::string windowFailed = "Unable to create window: null ptr";
    const Case cases[] = {
        {"Apple GL windowed", [](AppLifecycleManager& l) { return makeAppleGLWindowedBackend(l, fallbackParams()); },
         {windowFailed, "No native window passed to AppleGLBackend"}},
        {"Apple GL extended",
         [](AppLifecycleManager& l) { return makeAppleGLExtendedBackend(l, IWindow::createNullWindow(fallbackParams())); },
         {"No native window passed to AppleGLBackend"}},
        {"Metal windowed", [](AppLifecycleManager& l) { return makeMetalWindowedBackend(l, fallbackParams(), {}); },
         {windowFailed, "No native window passed to MetalWindowedBackend"}},
        {"Metal extended",
         [](AppLifecycleManager& l) { return makeMetalExtendedBackend(l, IWindow::createNullWindow(fallbackParams()), {}); },
         {"No native window passed to MetalWindowedBackend"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::shared_ptr<IRenderingBackend> backend;
        // A job posted to the main loop now throws instead of running.
        MacStandIn::refuseHeapBlocks(true);
        EXPECT_EQ(thrownText([&] { backend = c.make(lifecycle_); }), "<no exception>");
        MacStandIn::refuseHeapBlocks(false);
        EXPECT_FALSE(backend);

        std::vector<std::string> errors;
        for (const auto& line : log.messages()) {
            EXPECT_EQ(line.first, LogLevel::Error) << line.second;
            // The window's own line goes on with the refused job's type name.
            const bool windowLine = line.second.rfind(windowFailed, 0) == 0;
            errors.push_back(windowLine ? windowFailed : line.second);
        }
        EXPECT_EQ(errors, c.errorLines);
    }
}

} // namespace
