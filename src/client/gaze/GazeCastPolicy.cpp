// The gaze-cast policy decision taken after each eye-tracking fetch.
#include "client/gaze/GazeCastPolicy.h"

#include "common/ThrowStream.h"

namespace Veyr {

// Reduces each eye's error and state to a yes or no, then combines the two answers under the
// chosen policy; neither function keeps state.
bool isEyeValidForGazeCast(Veyr_ErrorCode gazeError, Veyr_EyeState state)
{
    const bool usable = gazeError == Veyr_ErrorCode_None || gazeError == Veyr_ErrorCode_Data_LowAccuracy;
    return usable && state == Veyr_EyeState_Opened;
}

bool shouldCastGaze(Veyr_GazeCastPolicy policy, bool leftEyeValid, bool rightEyeValid)
{
    switch (policy) {
    case Veyr_GazeCastPolicy_EitherEyeValid:
        return leftEyeValid || rightEyeValid;
    case Veyr_GazeCastPolicy_BothEyesValid:
        return leftEyeValid && rightEyeValid;
    // The eyes are not consulted here, so the gaze is cast even with both closed.
    case Veyr_GazeCastPolicy_Always:
        return true;
    default:
        break;
    }
    Details::ThrowStream("Encountered unknown gaze cast policy");
}

} // namespace Veyr
