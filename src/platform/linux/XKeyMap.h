// The X keycodes the windows report and the characters they stand for, shared by the Xlib and
// the XCB window.
#pragma once

#include "common/Optional.h"

#include <cstdint>

namespace Veyr {

// The two windows read the same table and differ in one key.
enum class XKeyTable {
    Xlib, // Escape yields nothing
    Xcb,  // Escape yields tab (0x09), the key whose release asks the XCB window to quit
};

// The character the key bears on a US keyboard (digits, upper-case letters, punctuation, tab,
// line feed, space), or nothing. Keys no user of the library can want (modifiers, function
// keys, the keypad) yield nothing silently; any other keycode logs Warning "unknown key N".
// Any thread; never throws.
Optional<uint8_t> mapKey(unsigned keycode, XKeyTable table);

} // namespace Veyr
