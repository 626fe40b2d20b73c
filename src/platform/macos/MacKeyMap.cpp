// The window server's key codes name physical keys by their place on an ANSI keyboard, in the
// order the keyboard's matrix numbers them; 10 is a key ANSI keyboards do not have.
#include "platform/macos/MacKeyMap.h"

#include <array>

namespace Veyr {

namespace {

// Index: key code 0..50; 0 marks a key with no character.
constexpr std::array<uint8_t, 51> keyCharacters = {
    'A',  'S',  'D', 'F',  'H', 'G', 'Z', 'X', 'C', 'V',  // 0-9
    0,    'B',  'Q', 'W',  'E', 'R', 'Y', 'T', '1', '2',  // 10-19
    '3',  '4',  '6', '5',  '=', '9', '7', '-', '8', '0',  // 20-29
    '[',  'O',  'U', ']',  'I', 'P', '\n', 'L', 'J', '\'', // 30-39
    'K',  ';',  '\\', ',', '/', 'N', 'M', '.', '\t', ' ', // 40-49
    '`',                                                   // 50
};

} // namespace

Optional<uint8_t> mapKey(const MacPlatform::MacEvent* event)
{
    if (!event)
        return {};
    const uint16_t code = event->keyCode();
    if (code >= keyCharacters.size() || keyCharacters[code] == 0)
        return {};
    return keyCharacters[code];
}

} // namespace Veyr
