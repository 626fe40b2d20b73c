// The visual a new Xlib window gets when its caller has no preference: the first one the
// server lists for the display's default screen.
#pragma once

#include "common/Optional.h"
#include "platform/linux/XDisplay.h"

#include <X11/Xlib.h>

#include <memory>

namespace Veyr {

struct XVisualAndDepth {
    Visual* visual = nullptr; // owned by the display; valid while the connection is open
    int depth = 0;
};

// Empty for an empty display and when the server lists no visual for the default screen.
Optional<XVisualAndDepth> firstVisualOfDefaultScreen(const std::shared_ptr<XDisplay>& display);

} // namespace Veyr
