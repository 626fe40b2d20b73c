// The XCB side of an X display: the connection and the screen an XCB window is made on.
#pragma once

#include "platform/linux/XDisplay.h"

#include <xcb/xcb.h>

#include <memory>

namespace Veyr {

// Owned by one XCB window. It keeps the display it was given alive and opens a display
// connection of its own, whose event queue it hands to XCB: the given display may be shared
// with Xlib windows, and an Xlib window on it would never see an event again once XCB owned
// that queue. Throws when its own connection cannot be opened or has no default screen.
class XcbConn {
public:
    explicit XcbConn(std::shared_ptr<XDisplay> display);

    XcbConn(const XcbConn&) = delete;
    XcbConn& operator=(const XcbConn&) = delete;

    // The Xlib display under connection().
    Display* ownDisplay() const { return xlibDisplay(own_); }
    xcb_connection_t* connection() const { return connection_; }
    const xcb_screen_t& screen() const { return *screen_; }

private:
    std::shared_ptr<XDisplay> display_;
    std::shared_ptr<XDisplay> own_;
    int screenNumber_ = 0;
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

} // namespace Veyr
