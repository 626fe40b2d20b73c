// The headset display a backend looks for: the EDID monitor names it may carry and its size.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/TextBuilder.h"
#include "render/GlmLayout.h"

#include <glm/vec2.hpp>

#include <string>
#include <vector>

namespace Veyr {

struct VEYR_EXPORT HmdDisplayInfo {
    std::vector<std::string> names;
    glm::ivec2 size{0, 0}; // pixels
};

// The first headset model's panel, the only one the backend searches look for.
VEYR_EXPORT HmdDisplayInfo veyr0HMDDisplayInfo();

// "HmdDisplayInfo([VEYR VR, VEYR HMD], 2560x1440)".
VEYR_EXPORT void append(Details::TextBuilder& b, const HmdDisplayInfo& info);

} // namespace Veyr
