// Opening the XCB connection of a window and finding its screen.
#include "platform/linux/XcbConn.h"

#include "common/ThrowStream.h"
#include "platform/linux/XDisplay.h"

#include <X11/Xlib-xcb.h>

#include <utility>

namespace Veyr {

XcbConn::XcbConn(std::shared_ptr<XDisplay> display) : display_(std::move(display)), own_(connectToX())
{
    if (!own_)
        Details::ThrowStream("Veyr: cannot establish xcb connection: no display could be opened");
    Display* xlib = xlibDisplay(own_);
    screenNumber_ = XDefaultScreen(xlib);
    connection_ = XGetXCBConnection(xlib);

    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; roots.rem > 0 && i < screenNumber_; ++i)
        xcb_screen_next(&roots);
    if (roots.rem > 0) {
        // The connection is ours alone, so Xlib's event functions are never used on it again.
        XSetEventQueueOwner(xlib, XCBOwnsEventQueue);
        if (int code = xcb_connection_has_error(connection_))
            Details::ThrowStream("Veyr: cannot establish xcb connection: code ") << code;
        screen_ = roots.data;
        return;
    }
    Details::ThrowStream("Veyr xcb: Cannot get a screen");
}

} // namespace Veyr
