// What a window is made with; shared by the null window and the platform windows, which read
// the fields they support.
#pragma once

#include "common/Localization.h"
#include "common/Optional.h"

#include <glm/vec2.hpp>

namespace Veyr {

struct WindowCreateParams {
    LocalizedString title;
    glm::ivec2 size{1280, 800}; // content size in pixels
    Optional<glm::ivec2> position; // empty: the window system places the window
};

} // namespace Veyr
