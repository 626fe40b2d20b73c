// The ground of the Vulkan tests on X windows: a fresh Xvfb, the loader pinned to lavapipe, the
// backend's own validation messenger switched on, and a log that fails the test on any message
// the validation layer graded an error and on any Error line the test did not declare. Window
// pixels are read back from the server through a connection of the test's own.
#pragma once

#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "common/linux/LinuxConfigKeys.h"
#include "render/RenderingBackend.h"
#include "render/vulkan/VulkanBackend.h"
#include "support/LogCapture.h"
#include "support/VulkanFixture.h"

// Xlib's macros (None, Bool, Status, ...) break the library's headers: include this file after
// them.
#include "platform/linux/XDisplay.h"
#include "platform/linux/XcbWindow.h"
#include "platform/linux/XlibWindow.h"
#include "support/XcbPeer.h"
#include "support/XvfbFixture.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace VeyrTest {

// A derived fixture's TearDown must let go of every backend before it calls this one's: what a
// backend logs while it goes (the layer reports objects left behind) is checked here, and its
// window must close before the server stops.
class VulkanWindowFixture : public XvfbFixture {
protected:
    void SetUp() override
    {
        XvfbFixture::SetUp();
        if (HasFatalFailure())
            return;
        pinLavapipeWithValidationLayer();
        if (HasFatalFailure())
            return;
        // Through the store rather than the environment, which the threads the lifecycle manager
        // and earlier tests started may be reading.
        Veyr::Config<Veyr::ConfigKeys::vlkRequireValidation>::set(true);
        peer = std::make_unique<XcbPeer>();
        ASSERT_TRUE(peer->ok()) << "no second connection to " << server().display();
        display = Veyr::connectToX();
        ASSERT_TRUE(display) << "cannot open the library's connection to " << server().display();
    }

    void TearDown() override
    {
        backend.reset();
        display.reset();
        peer.reset();
        for (const auto& line : log->messages()) {
            if (line.second.find("{ Error }") != std::string::npos)
                ADD_FAILURE() << "validation error: " << line.second;
            else if (line.first == Veyr::LogLevel::Error && !errorExpected(line.second))
                ADD_FAILURE() << "unexpected Error line: " << line.second;
        }
        Veyr::Config<Veyr::ConfigKeys::vlkRequireValidation>::set(false);
    }

    // An Error line the test provokes, exactly as logged.
    void expectError(std::string text) { expectedErrors_.push_back(std::move(text)); }

    // The backend's validation messenger, which turns the layer's errors into "{ Error }" lines.
    static bool validated(const Veyr::IRenderingBackend& backend)
    {
        const auto* vulkan = dynamic_cast<const Veyr::VulkanBackend*>(&backend);
        return vulkan && vulkan->resources() && vulkan->resources()->debugMessenger;
    }

    // The X window of a backend on an XcbWindow or XlibWindow; 0 for none or a window-less one.
    static uint32_t xWindow(Veyr::IRenderingBackend& backend)
    {
        Veyr::IWindow* window = backend.getWindow();
        if (auto* xcb = dynamic_cast<Veyr::XcbWindow*>(window))
            return xcb->xData()->window;
        if (auto* xlib = dynamic_cast<Veyr::XlibWindow*>(window))
            return static_cast<uint32_t>(xlib->xData().lock()->window);
        return 0;
    }

    // Whether the event thread of the backend's window runs, asked without disturbing it: an
    // XcbWindow refuses its Xlib display then, an XlibWindow refuses a second start.
    static bool eventThreadRuns(Veyr::IRenderingBackend& backend)
    {
        Veyr::IWindow* window = backend.getWindow();
        if (auto* xcb = dynamic_cast<Veyr::XcbWindow*>(window)) {
            try {
                xcb->getXlibDisplayAsVoidPtr();
                return false;
            } catch (...) {
                return true;
            }
        }
        if (auto* xlib = dynamic_cast<Veyr::XlibWindow*>(window)) {
            try {
                xlib->startEventThread();
                ADD_FAILURE() << "the Xlib window's event thread was not running; this check started it";
                return false;
            } catch (...) {
                return true;
            }
        }
        return false;
    }

    // One pixel of an X window as the server holds it, 0xRRGGBB (a 24-bit TrueColor screen, as
    // the fixture's Xvfb has); -1 when the server cannot read it (a window not viewable).
    int64_t windowPixel(uint32_t window, int x, int y) const
    {
        xcb_connection_t* c = peer->connection();
        auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(x),
                                    static_cast<int16_t>(y), 1, 1, ~0u);
        xcb_get_image_reply_t* reply = xcb_get_image_reply(c, cookie, nullptr);
        if (!reply)
            return -1;
        int64_t pixel = -1;
        if (xcb_get_image_data_length(reply) >= 4) {
            const uint8_t* p = xcb_get_image_data(reply);
            // Z-pixmap of depth 24 in 32 bits, in the server's (little-endian) byte order.
            pixel = (int64_t(p[2]) << 16) | (int64_t(p[1]) << 8) | p[0];
        }
        free(reply);
        return pixel;
    }

    // Made before the lifecycle manager, whose first log line starts the configuration store's
    // thread: a sink must be whole before another thread can log into it.
    std::unique_ptr<LogCapture> log = std::make_unique<LogCapture>();
    Veyr::AppLifecycleManager alm{false};
    std::unique_ptr<XcbPeer> peer;
    // The library's connection, as backend selection would open it.
    std::shared_ptr<Veyr::XDisplay> display;
    // Released first by TearDown; a test may hold its backend here or in its own locals.
    std::shared_ptr<Veyr::IRenderingBackend> backend;

private:
    bool errorExpected(const std::string& text) const
    {
        return std::find(expectedErrors_.begin(), expectedErrors_.end(), text) != expectedErrors_.end();
    }

    std::vector<std::string> expectedErrors_;
};

} // namespace VeyrTest
