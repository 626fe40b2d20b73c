// The configuration keys of the macOS flavour only (the OpenVR gaze overrides) and the length of
// its public list.
#pragma once

#include "common/ConfigKeys.h"

namespace Veyr {

VEYR_CONFIG_FLOAT(openvrGazeCombined, "OPENVR_GAZE_COMBINED", -1.0f)
VEYR_CONFIG_FLOAT(openvrGazeL, "OPENVR_GAZE_L", -1.0f)
VEYR_CONFIG_FLOAT(openvrGazeR, "OPENVR_GAZE_R", -1.0f)

inline constexpr size_t kPublicConfigKeyCount = 155;

} // namespace Veyr
