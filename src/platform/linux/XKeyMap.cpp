// The keycode table of a standard US keyboard as the X server (evdev) numbers its keys.
#include "platform/linux/XKeyMap.h"

#include "common/Log.h"

#include <array>

namespace Veyr {

namespace {

// Escape, and keys every keyboard has that the windows do not report: Backspace (22), the
// modifiers (37, 50, 62, 64), F1 to F10 (67 to 76), F11 and F12 (95, 96), right Control (105),
// right Alt (108) and Menu (135). Unlike other keycodes they are not worth a warning.
constexpr unsigned silent = 0x100;
constexpr unsigned unknown = 0x200;
constexpr unsigned highestKnown = 135;

constexpr std::array<unsigned, highestKnown + 1> makeTable()
{
    std::array<unsigned, highestKnown + 1> t{};
    for (auto& v : t)
        v = unknown;
    const auto row = [&t](unsigned first, const char* chars) {
        for (unsigned i = 0; chars[i] != 0; ++i)
            t[first + i] = static_cast<unsigned char>(chars[i]);
    };
    row(10, "1234567890-=");
    t[22] = silent;
    row(23, "\tQWERTYUIOP[]\n");
    t[37] = silent;
    row(38, "ASDFGHJKL;");
    // 48, the apostrophe key, is left unknown.
    t[49] = '`';
    t[50] = silent;
    row(51, "\\ZXCVBNM,./");
    t[62] = silent;
    t[64] = silent;
    t[65] = ' ';
    for (unsigned k = 67; k <= 76; ++k)
        t[k] = silent;
    for (unsigned k : {9u, 95u, 96u, 105u, 108u, 135u})
        t[k] = silent;
    return t;
}

constexpr auto table = makeTable();

} // namespace

Optional<uint8_t> mapKey(unsigned keycode, XKeyTable which)
{
    if (keycode == 9 && which == XKeyTable::Xcb)
        return uint8_t{0x09};
    const unsigned entry = keycode <= highestKnown ? table[keycode] : unknown;
    if (entry == unknown)
        Log(LogLevel::Warning) << "unknown key " << keycode;
    if (entry >= silent)
        return {};
    return static_cast<uint8_t>(entry);
}

} // namespace Veyr
