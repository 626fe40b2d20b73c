// The key codes the window server reports and the characters they stand for.
#pragma once

#include "common/Optional.h"
#include "platform/macos/WindowSystem.h"

#include <cstdint>

namespace Veyr {

// The character the event's key bears on a US keyboard (digits, upper-case letters,
// punctuation, tab, line feed, space), the same values the X windows give; nothing for a null
// event and for every other key, silently. Any thread; never throws.
Optional<uint8_t> mapKey(const MacPlatform::MacEvent* event);

} // namespace Veyr
