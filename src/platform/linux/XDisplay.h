// The X display connection that every X window and X backend of the library shares.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <memory>

// Xlib's connection type, named here so that holders need not include Xlib.
typedef struct _XDisplay Display;

namespace Veyr {

// An open Xlib connection. Never defined: an XDisplay* is the connection's Display* under a
// name of our own, so that code outside this layer can hold one without seeing Xlib.
class XDisplay;

// The Xlib connection behind a shared display.
inline Display* xlibDisplay(const XDisplay* display)
{
    return reinterpret_cast<Display*>(const_cast<XDisplay*>(display));
}
inline Display* xlibDisplay(const std::shared_ptr<XDisplay>& display) { return xlibDisplay(display.get()); }

// Opens the display named by the environment; empty (after a Debug line) when none can be
// opened. The first call of the process makes Xlib thread-safe before any connection exists,
// because windows are driven from their event threads and from the rendering thread at once.
// It also puts the library's X error and I/O error handlers in front of the ones there were,
// once: an error on a display opened here is logged and goes no further (Xlib's defaults end
// the process), an error on any other display goes on to the handler that was there before, the
// application's own among them. The loss of the server on a display opened here marks it lost
// (see xDisplayLost) through the display's own exit handler, instead of ending the process. Any
// thread; never throws except for lack of memory.
VEYR_EXPORT std::shared_ptr<XDisplay> connectToX();

// Whether the server of a display opened by connectToX went away. Such a display must not be
// used any more but to close it: its windows are gone with the server. Any thread.
VEYR_EXPORT bool xDisplayLost(const XDisplay* display);
inline bool xDisplayLost(const std::shared_ptr<XDisplay>& display) { return xDisplayLost(display.get()); }

// The deleter of the shared display: closes the connection, which also destroys every X
// resource made on it. Null does nothing.
VEYR_EXPORT void closeXDisplay(XDisplay* display);

} // namespace Veyr
