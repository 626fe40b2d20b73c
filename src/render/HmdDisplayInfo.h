// The headset display a backend looks for: the EDID monitor names it may carry and its size.
#pragma once

#include <glm/vec2.hpp>

#include <string>
#include <vector>

namespace Veyr {

struct HmdDisplayInfo {
    std::vector<std::string> names;
    glm::ivec2 size{0, 0}; // pixels
};

} // namespace Veyr
