// What a window is made with; shared by the null window and the platform windows, which read
// the fields they support.
#pragma once

#include "common/Localization.h"
#include "common/Optional.h"

#include <glm/vec2.hpp>

namespace Veyr {

#ifdef VEYR_PLATFORM_MACOS
namespace MacPlatform {
class MacScreen; // a screen of the macOS window system (platform/macos)
} // namespace MacPlatform
#endif

struct WindowCreateParams {
    LocalizedString title;
    glm::ivec2 size{1280, 800}; // content size in pixels
    Optional<glm::ivec2> position; // empty: the window system places the window
#ifdef VEYR_PLATFORM_MACOS
    // Borrowed. Set: a borderless window covering this screen (the headset's); null: a normal
    // window.
    MacPlatform::MacScreen* screen = nullptr;
#endif
};

} // namespace Veyr
