// An X window driven through Xlib: it is mapped as soon as it exists, and its event thread
// turns the server's input events into the window's event queue.
#pragma once

#include "common/Exclusive.h"
#include "common/NotNull.h"
#include "platform/linux/XDisplay.h"
#include "render/WindowBase.h"

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Veyr {

struct HmdDisplayInfo;
struct WindowCreateParams;

// What every Xlib call on one window needs. Reached only through XlibWindow::xData(), whose
// lock every Xlib call on the window is made under.
struct XlibData {
    NotNull<std::shared_ptr<XDisplay>> display; // keeps the connection open while the window lives
    Window window = 0;        // 0 for a window-less XlibWindow
    Atom wmDeleteWindow = 0;  // "WM_DELETE_WINDOW"; 0 for a window-less XlibWindow
};

class XlibWindowImpl;

// Owned by a backend. The owner creates it, may lock xData() to build surfaces and contexts,
// starts the event thread, drains the queue and polls quitRequested(); the window never closes
// itself. The X window is never destroyed explicitly: it goes with the display connection.
// The event thread holds the xData() lock except while it waits for events (at most 25 ms), so
// a thread that locks it waits that long at most. Lock order: xData(), then the WindowBase and
// size mutexes. Errors of Xlib itself go to the library's error handler (see connectToX).
class XlibWindow : public WindowBase {
public:
    // The screen of a window-less XlibWindow, which has none.
    static constexpr int noScreen = 123456;

    // Empty, and silent, when display is empty; empty after an Error line when a side of the
    // size is below 1 or above what X holds (XWindowSize.h), before any X call. visual may be null (the root's visual and
    // depth); position (0, 0) unless the parameters give one. A full-screen window asks the
    // window manager for it through _NET_WM_STATE before it is mapped.
    static std::unique_ptr<XlibWindow> create(std::shared_ptr<XDisplay> display, const WindowCreateParams& params,
                                              Visual* visual, int depth, bool fullscreen);
    // The extended-mode window: full-screen, the headset's size, the title shown as given.
    static std::unique_ptr<XlibWindow> create(std::shared_ptr<XDisplay> display, const std::string& title,
                                              const HmdDisplayInfo& hmd, Visual* visual, int depth);
    // Only the connection, for backends that drive the headset display directly. Throws the
    // null-pointer error when display is empty.
    static std::unique_ptr<XlibWindow> createNoWindow(std::shared_ptr<XDisplay> display, const HmdDisplayInfo& hmd);

    // Takes over an existing X window: registers for the close request, selects the input
    // events and maps it.
    XlibWindow(NotNull<std::shared_ptr<XDisplay>> display, Visual* visual, Window window, int screen);
    // Window-less: the content size is the headset's resolution for good.
    XlibWindow(NotNull<std::shared_ptr<XDisplay>> display, const HmdDisplayInfo& hmd);
    // Stops and joins the event thread (it ends within 25 ms).
    ~XlibWindow() override;

    // At most once per window; throws when the thread was already started.
    void startEventThread();
    // The thread ends after its current event or idle wait; it is joined by the destructor.
    void stopEventThread();

    Exclusive<XlibData, std::mutex>& xData();
    // Reads the window's size from the server. locked: the caller's locked xData(), or null to
    // take the lock here.
    void updateSize(XlibData* locked);

    glm::ivec2 contentSize() const override;
    // Always engaged: 0 until the first check.
    Optional<float> refreshRate() const override;
    // Asks RandR, under the xData() lock. Throws when RandR gives no screen resources, no
    // output or no output info.
    void checkForRefreshRateUpdate() override;
    // Also once the window was destroyed by another client, or its display lost its server.
    bool quitRequested() const override;
    // Whether another client destroyed the window: its DestroyNotify was dispatched, or is
    // already on its way, which this looks for without taking any event (the event thread still
    // gets it) and without a round trip. locked: the caller's locked xData(). Not for a
    // window-less window or a display whose server went away (false).
    bool destroyed(const XlibData& locked);
    // The display the window is on, to ask whether its server went away (xServerGone); no
    // Xlib call may be made on it without the xData() lock.
    const XDisplay* display() const { return display_; }

    // The X screen the window was made on (the GLX backend reads it); noScreen when window-less.
    const int screen;

private:
    void eventThread();
    void dispatch(XlibData& data, const XEvent& event);
    void updateSizeLocked(XlibData& data);

    // The display the window is on, read (never called) to learn that its server went away.
    const XDisplay* display_;
    std::unique_ptr<XlibWindowImpl> impl;
    mutable std::mutex sizeMutex_;
    glm::ivec2 size_{0, 0};
    // Written by whoever runs the check, read by anyone without a lock.
    std::atomic<float> refreshRate_{0.0f};
    std::atomic<bool> run_{true};
    std::atomic<bool> quit_{false};
    std::atomic<bool> destroyed_{false};
    // The idle wait of the event thread, on the xData() mutex. Nothing signals it: a round of
    // waiting always lasts its full 25 ms.
    std::condition_variable idle_;
    std::thread thread_;
};

} // namespace Veyr
