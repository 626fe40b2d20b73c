// What a window is made with; shared by the null window and the platform windows, which read
// the fields they support.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/Localization.h"
#include "common/Optional.h"
#include "render/GlmLayout.h"

#include <glm/vec2.hpp>

namespace Veyr {

namespace MacPlatform {
class MacScreen; // a screen of the macOS window system (platform/macos)
} // namespace MacPlatform

struct VEYR_EXPORT WindowCreateParams {
    LocalizedString title;
    glm::ivec2 size{1280, 800}; // content size in pixels
    Optional<glm::ivec2> position; // empty: the window system places the window
    // The macOS windows only. Borrowed. Set: a borderless window covering this screen (the
    // headset's); null: a normal window.
    MacPlatform::MacScreen* screen = nullptr;
};

} // namespace Veyr
