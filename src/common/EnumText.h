// Texts of enumeration values for log lines and error messages, so that a reader sees
// "VeyrPublic::ErrorCode::Data_NoUpdate" rather than 1003. Public enumerations print as
// "VeyrPublic::" + name + "::" + value name, internal ones as name + "::" + value name; a
// value without a name prints as the enumeration's name and the number in parentheses.
// Every overload accepts any value of its type and only fails if memory runs out.
#pragma once

#include "common/CxxStandard.h"

#include "common/Enums.h"
#include "common/Exported.h"
#include "common/LogLevel.h"

#include <VeyrClient.h>

#include <string>

namespace Veyr {

// Public enumerations.
VEYR_EXPORT std::string stringForEnumImpl(Veyr_ErrorCode value);
// A bit set: the whole value, then the name of every set bit from the lowest up ("?" for a
// bit without a name), e.g. "VeyrPublic::ClientCapabilities(9, OrientationTracking,
// EyeTracking)".
VEYR_EXPORT std::string stringForEnumImpl(Veyr_ClientCapabilities value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_Eye value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_EyeState value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_CalibrationState value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_CalibrationMethod value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_EyeByEyeCalibration value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_ColliderType value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_GazeCastPolicy value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_LogLevel value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_GraphicsAPI value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_AlphaMode value);
VEYR_EXPORT std::string stringForEnumImpl(Veyr_CompositorLayerType value);

// Internal enumerations.
VEYR_EXPORT std::string stringForEnumImpl(CalibrationMethod value);
VEYR_EXPORT std::string stringForEnumImpl(EyeGazeCaliType value);
VEYR_EXPORT std::string stringForEnumImpl(LogLevel value);
VEYR_EXPORT std::string stringForEnumImpl(PlayingState value);
VEYR_EXPORT std::string stringForEnumImpl(RecordingOptions value);
VEYR_EXPORT std::string stringForEnumImpl(RecordingState value);
VEYR_EXPORT std::string stringForEnumImpl(VideoType value);

} // namespace Veyr
