// The library's own check for a lost X server, sooner than Xlib's: not installed, not exported.
#pragma once

#include "platform/linux/XDisplay.h"

namespace Veyr {

// xDisplayLost, or the server closed the display's connection, or a call made on it past Xlib
// (a driver's, through XCB) failed, and Xlib has not learnt it yet.
// Takes nothing from the connection. Any thread, on a display that is open.
bool xServerGone(const XDisplay* display);

} // namespace Veyr
