// The X window of the Vulkan backends on XCB, fed into the window base's queue by a thread
// that blocks on the connection.
#pragma once

#include "common/Optional.h"
#include "render/WindowBase.h"

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Veyr {

class XDisplay;
class XcbWindowImpl;
struct HmdDisplayInfo;
struct WindowCreateParams;

// What a surface is built on. The window is 0 for a window-less XcbWindow.
struct XcbData {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
};

// Owned by one backend. The owner's thread makes every call; the event thread
// ("XcbEventThread") only feeds the queue, the size and the quit flag. No lock guards the
// connection: XCB serialises requests itself, and the event thread holds nothing while it
// waits, so the owner may send requests at any time. The window is mapped only when the event
// thread starts, and it never closes itself: the owner polls quitRequested().
class XcbWindow : public WindowBase {
public:
    // Empty when the display is empty. Throws for a size with a side below 1 or above 16 bits and when
    // the window's own connection cannot be opened.
    static std::unique_ptr<XcbWindow> create(std::shared_ptr<XDisplay> display, const WindowCreateParams& params,
                                             bool fullscreen);
    // A connection without a window, for direct mode; empty when the display is empty.
    static std::unique_ptr<XcbWindow> createNoWindow(std::shared_ptr<XDisplay> display, const HmdDisplayInfo& hmd);

    XcbWindow(std::shared_ptr<XDisplay> display, const WindowCreateParams& params, bool fullscreen);
    XcbWindow(std::shared_ptr<XDisplay> display, const HmdDisplayInfo& hmd);
    // Stops and joins the event thread, then destroys the window.
    ~XcbWindow() override;

    glm::ivec2 contentSize() const override;
    // Always engaged: 0 until a check finds a mode.
    Optional<float> refreshRate() const override;
    // Throws when the server gives no screen resources.
    void checkForRefreshRateUpdate() override;
    bool quitRequested() const override;

    // Maps the window from the new thread. At most once per window; a window-less one starts
    // no thread, since it has nothing to map and nothing could wake the thread again.
    void startEventThread();
    // The thread is woken by a close message to the window and ends by itself; it is joined by
    // the destructor. After a stop, quitRequested() is true.
    void stopEventThread();

    // Neither flushes: the requests go out with the next flush. Nothing on a window-less one.
    void enterFullscreen();
    void setTitle(const std::string& title);

    XcbData* xData();
    void updateSize(int width, int height);
    // The Xlib display under this window's connection; throws once the event thread exists,
    // since Xlib calls could then race the thread on the connection.
    void* getXlibDisplayAsVoidPtr();

private:
    void eventThread();
    void dispatch(const xcb_generic_event_t& event);

    std::unique_ptr<XcbWindowImpl> impl;
    mutable std::mutex sizeMutex;
    glm::ivec2 size;
    // Written by whoever runs the check, read by anyone without a lock.
    std::atomic<float> storedRefreshRate{0.0f};
    std::atomic<bool> run{false};
    std::atomic<bool> quit{false};
    std::thread thread;
};

} // namespace Veyr
