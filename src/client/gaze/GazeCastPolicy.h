// Whether an eye-tracking fetch casts the gaze into the registered scene, by the policy the
// application chose and the validity of the two eyes.
#pragma once

#include "VeyrClient.h"

namespace Veyr {

// An eye counts as valid when its gaze vector's error is usable (None or Data_LowAccuracy) and
// it is open.
bool isEyeValidForGazeCast(Veyr_ErrorCode gazeError, Veyr_EyeState state);

// Throws "Encountered unknown gaze cast policy" for a value other than 0, 1 and 2 (the
// headset stores whatever the application sets, unchecked).
bool shouldCastGaze(Veyr_GazeCastPolicy policy, bool leftEyeValid, bool rightEyeValid);

} // namespace Veyr
