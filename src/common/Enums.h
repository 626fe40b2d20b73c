// Internal enumerations shared between the headset client and the service protocol. Their
// numbers are the service's own; where a public Veyr_* enumeration has the same name
// (CalibrationMethod), the numbering differs and the code at the boundary converts.
#pragma once

#include "common/CxxStandard.h"

#include <cstdint>

namespace Veyr {

// Calibration method as the service numbers it (the public Veyr_CalibrationMethod adds
// Default at 0 and shifts the rest up by one).
enum class CalibrationMethod : int32_t {
    OnePoint = 0,
    Spiral = 1,
    OnePointWithNoGlassesSpiralWithGlasses = 2,
    ZeroPoint = 3,
};

// Kind of eye-gaze calibration, stored in one unsigned byte.
enum class EyeGazeCaliType : uint8_t {
    Dense = 0,
    ThreePoint = 1,
    Benchmark = 7,
};

// Playback state of a recording.
enum class PlayingState : int32_t {
    Off = 0,
    Play = 1,
    Pause = 2,
};

// Which streams a recording keeps.
enum class RecordingOptions : int32_t {
    Raw = 0,
    Processed = 1,
    BothSeparate = 2,
    BothTogether = 3,
};

// Whether the service is recording.
enum class RecordingState : int32_t {
    Off = 0,
    Recording = 1,
};

// Camera a video stream comes from: the eye cameras or the position camera.
enum class VideoType : int32_t {
    Eye = 0,
    Pos = 1,
};

} // namespace Veyr
