// Small value types that the headset object's operations pass that have no public C record:
// the system-health summary and the eye-LED brightness values.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/Stereo.h"

#include <cstdint>

namespace Veyr {

// A brightness between 0 and 1, as the service uses it.
using NormalizedIntensity = float;

struct VEYR_EXPORT EyeLEDBrightnessInfo {
    float defaultBrightnessLeft = 0.f;
    float defaultBrightnessRight = 0.f;
    float currentBrightnessLeft = 0.f;
    float currentBrightnessRight = 0.f;
};

// Status values: 0 no service, 1 working, 2 not ready, 3 no fresh data, 4 not available,
// 5 failed. The error fields hold Veyr_ErrorCode values.
struct VEYR_EXPORT SystemHealth {
    int32_t headsetStatus = 0;
    int32_t headsetError = 0;
    int32_t positionStatus = 0;
    int32_t positionError = 0;
    int32_t eyeTrackingStatus = 0;
    int32_t eyeTrackingError = 0;
    int32_t positionHardwareStatus = 0;
    int32_t eyeTrackingHardwareStatus = 0;
};

} // namespace Veyr
