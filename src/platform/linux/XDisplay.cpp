// Opening and closing the shared X display, and the library's handling of X errors and of the
// loss of the server on the displays it opened.
#include "platform/linux/XDisplay.h"
#include "platform/linux/XServerGone.h"

#include "common/Log.h"

#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>

#include <cstdio>
#include <poll.h>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace Veyr {

namespace {

// The displays connectToX opened and closeXDisplay has not closed yet, and those of them whose
// server went away. Only the registry's own mutex is taken inside Xlib's handlers: no Xlib call
// is ever made while it is held.
struct LibraryDisplays {
    std::mutex mutex;
    std::unordered_set<const Display*> open;
    std::unordered_set<const Display*> lost;
    XErrorHandler previous = nullptr;
    XIOErrorHandler previousIO = nullptr;
};

LibraryDisplays& libraryDisplays()
{
    // Never destroyed: threads the process does not stop before its exit read it still (a
    // window's event thread, a render thread asking whether the display is lost, Xlib's
    // handlers).
    static auto* const displays = new LibraryDisplays;
    return *displays;
}

// The display closeXDisplay is closing on this thread. It has left the registry already: once
// XCloseDisplay frees it, another thread's XOpenDisplay may get the same address, which must
// then be neither ours nor lost. Xlib's handlers may still be called for it while it closes.
struct Closing {
    const Display* display = nullptr;
    bool lost = false; // its loss was reported already
};
thread_local Closing t_closing;

bool isLibraryDisplay(const Display* display)
{
    if (display == t_closing.display)
        return true;
    LibraryDisplays& displays = libraryDisplays();
    std::lock_guard<std::mutex> lock(displays.mutex);
    return displays.open.count(display) != 0;
}

// Called by Xlib for an error on any display of the process. Ours are only logged: the call
// that caused it has failed already (a lost drawable, a refused request), and the owner learns
// of a destroyed window through its events. No request may be made here.
int onXError(Display* display, XErrorEvent* error)
{
    if (!isLibraryDisplay(display)) {
        XErrorHandler previous = nullptr;
        {
            LibraryDisplays& displays = libraryDisplays();
            std::lock_guard<std::mutex> lock(displays.mutex);
            previous = displays.previous;
        }
        return previous != nullptr ? previous(display, error) : 0;
    }
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    char resource[32];
    std::snprintf(resource, sizeof resource, "0x%lx", static_cast<unsigned long>(error->resourceid));
    Log(LogLevel::Warning) << "X error on display " << static_cast<const void*>(display) << ": " << text
                           << " (request " << static_cast<int>(error->request_code) << "."
                           << static_cast<int>(error->minor_code) << ", resource " << resource << ")";
    return 0;
}

// Called by Xlib first when any display of the process loses its server. libX11's own handler
// ends the process itself, before the display's exit handler could keep it: it is called for
// every display but ours. For ours, returning hands over to onConnectionLost.
int onXIOError(Display* display)
{
    if (isLibraryDisplay(display))
        return 0;
    XIOErrorHandler previous = nullptr;
    {
        LibraryDisplays& displays = libraryDisplays();
        std::lock_guard<std::mutex> lock(displays.mutex);
        previous = displays.previousIO;
    }
    return previous != nullptr ? previous(display) : 0;
}

// Called by Xlib, in place of its exit, once a display of ours lost its server. Xlib has
// already called the process-wide I/O error handler above; only the mark is left, which the windows
// and backends on the display read. No request may be made here.
void onConnectionLost(Display* display, void*)
{
    // Xlib locks the display for this thread alone before it reports the loss, so that no other
    // thread gets in before the exit that its default handler makes. The process goes on here:
    // the lock is given back, or the next thread to touch the display (an event thread, the
    // close) would wait for it for ever. It makes no request.
    XUnlockDisplay(display);
    bool first = false;
    if (display == t_closing.display) {
        first = !std::exchange(t_closing.lost, true);
    } else {
        LibraryDisplays& displays = libraryDisplays();
        std::lock_guard<std::mutex> lock(displays.mutex);
        first = displays.lost.insert(display).second;
    }
    if (first)
        Log(LogLevel::Error) << "X connection lost: display " << static_cast<const void*>(display);
}

} // namespace

std::shared_ptr<XDisplay> connectToX()
{
    // Xlib requires this before the first connection of the process; a function-local static
    // makes it happen once however many threads open displays at the same time.
    static const Status initThreads = [] {
        const Status result = XInitThreads();
        Log(LogLevel::Debug) << "XInitThreads: " << static_cast<int>(result);
        return result;
    }();
    static_cast<void>(initThreads);
    // Once for the process; the handlers they replace keep every display but ours.
    static const bool errorHandlerSet = [] {
        XErrorHandler previous = XSetErrorHandler(&onXError);
        XIOErrorHandler previousIO = XSetIOErrorHandler(&onXIOError);
        LibraryDisplays& displays = libraryDisplays();
        std::lock_guard<std::mutex> lock(displays.mutex);
        displays.previous = previous;
        displays.previousIO = previousIO;
        return true;
    }();
    static_cast<void>(errorHandlerSet);

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        Log(LogLevel::Debug) << "No X display available.";
        return {};
    }
    XSetIOErrorExitHandler(display, &onConnectionLost, nullptr);
    {
        LibraryDisplays& displays = libraryDisplays();
        std::lock_guard<std::mutex> lock(displays.mutex);
        displays.open.insert(display);
    }
    std::shared_ptr<XDisplay> shared(reinterpret_cast<XDisplay*>(display), closeXDisplay);
    Log(LogLevel::Debug) << "Opened X display: " << static_cast<const void*>(display);
    return shared;
}

bool xDisplayLost(const XDisplay* display)
{
    LibraryDisplays& displays = libraryDisplays();
    std::lock_guard<std::mutex> lock(displays.mutex);
    return displays.lost.count(xlibDisplay(display)) != 0;
}

bool xServerGone(const XDisplay* display)
{
    if (xDisplayLost(display))
        return true;
    // A driver's own calls on the connection (Mesa's EGL makes them through XCB) may have met
    // the failure already; Xlib learns of it only at its next call.
    if (xcb_connection_has_error(XGetXCBConnection(xlibDisplay(display))) != 0)
        return true;
    // The server's end closes as it goes; Xlib learns of it only at its next read or write on
    // the connection. A hang-up is looked for without reading, so no event is taken from Xlib.
    pollfd connection{ConnectionNumber(xlibDisplay(display)), POLLRDHUP, 0};
    return ::poll(&connection, 1, 0) == 1 && (connection.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

void closeXDisplay(XDisplay* display)
{
    if (display == nullptr)
        return;
    Display* xlib = xlibDisplay(display);
    // Out of the registry before the close frees it, and still ours on this thread while it
    // closes: the close waits for the server's last answers, and a lost server reaches the exit
    // handler once more.
    {
        LibraryDisplays& displays = libraryDisplays();
        std::lock_guard<std::mutex> lock(displays.mutex);
        displays.open.erase(xlib);
        t_closing.lost = displays.lost.erase(xlib) != 0;
    }
    t_closing.display = xlib;
    const int result = XCloseDisplay(xlib);
    t_closing = Closing{};
    Log(result == 0 ? LogLevel::Debug : LogLevel::Warning)
        << "Closed X display: " << static_cast<const void*>(display) << " " << result;
}

} // namespace Veyr
