/* gaze_pose: a small application of libVeyrClient. It makes a headset, registers for eye
 * tracking and head pose, and prints both eyes' gaze vectors, the combined gaze ray and the
 * head pose a few times per second, then ends the headset. Every call's result is checked and
 * printed by name.
 *
 * Usage: gaze_pose [SECONDS]   (default 5; the runtime service must be running, see
 * scripts/run-example.sh) */
#define _POSIX_C_SOURCE 200809L

#include <VeyrClient.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Turns a code into its enumerator's name without the Veyr_ErrorCode_ prefix. Each result is a
   string literal, so callers never free it and it stays valid for the whole run. */
static const char* errorName(Veyr_ErrorCode code)
{
    switch (code) {
    case Veyr_ErrorCode_None: return "None";
    case Veyr_ErrorCode_Connect_RuntimeVersionTooOld: return "Connect_RuntimeVersionTooOld";
    case Veyr_ErrorCode_Connect_ClientVersionTooOld: return "Connect_ClientVersionTooOld";
    case Veyr_ErrorCode_Connect_NotConnected: return "Connect_NotConnected";
    case Veyr_ErrorCode_API_InvalidArgument: return "API_InvalidArgument";
    case Veyr_ErrorCode_API_NotRegistered: return "API_NotRegistered";
    case Veyr_ErrorCode_API_NullInPointer: return "API_NullInPointer";
    case Veyr_ErrorCode_API_InvalidEnumValue: return "API_InvalidEnumValue";
    case Veyr_ErrorCode_API_NullOutPointersOnly: return "API_NullOutPointersOnly";
    case Veyr_ErrorCode_API_OverlappingOutPointers: return "API_OverlappingOutPointers";
    case Veyr_ErrorCode_Compositor_NotSwapped: return "Compositor_NotSwapped";
    case Veyr_ErrorCode_API_MissingArgument: return "API_MissingArgument";
    case Veyr_ErrorCode_API_Timeout: return "API_Timeout";
    case Veyr_ErrorCode_Data_Unreadable: return "Data_Unreadable";
    case Veyr_ErrorCode_Data_NoUpdate: return "Data_NoUpdate";
    case Veyr_ErrorCode_Data_Uncalibrated: return "Data_Uncalibrated";
    case Veyr_ErrorCode_Data_Unreliable: return "Data_Unreliable";
    case Veyr_ErrorCode_Data_LowAccuracy: return "Data_LowAccuracy";
    case Veyr_ErrorCode_Hardware_Disconnected: return "Hardware_Disconnected";
    case Veyr_ErrorCode_Hardware_WrongFirmwareVersion: return "Hardware_WrongFirmwareVersion";
    case Veyr_ErrorCode_Code_NotImplementedYet: return "Code_NotImplementedYet";
    case Veyr_ErrorCode_Code_FunctionDeprecated: return "Code_FunctionDeprecated";
    case Veyr_ErrorCode_Position_ObjectNotTracked: return "Position_ObjectNotTracked";
    case Veyr_ErrorCode_Compositor_UnableToCreateDeviceAndContext: return "Compositor_UnableToCreateDeviceAndContext";
    case Veyr_ErrorCode_Compositor_UnableToUseTexture: return "Compositor_UnableToUseTexture";
    case Veyr_ErrorCode_Compositor_DeviceMismatch: return "Compositor_DeviceMismatch";
    case Veyr_ErrorCode_Compositor_DisconnectedFromRuntime: return "Compositor_DisconnectedFromRuntime";
    case Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice: return "Compositor_ErrorCreatingTexturesOnDevice";
    case Veyr_ErrorCode_Compositor_NoEyeSpecifiedForSubmit: return "Compositor_NoEyeSpecifiedForSubmit";
    case Veyr_ErrorCode_UnknownError: return "UnknownError";
    case Veyr_ErrorCode_Object_AlreadyRegistered: return "Object_AlreadyRegistered";
    case Veyr_ErrorCode_Calibration_OtherRendererPrioritized: return "Calibration_OtherRendererPrioritized";
    case Veyr_ErrorCode_Profile_DoesntExist: return "Profile_DoesntExist";
    case Veyr_ErrorCode_Profile_NotAvailable: return "Profile_NotAvailable";
    case Veyr_ErrorCode_Profile_InvalidName: return "Profile_InvalidName";
    case Veyr_ErrorCode_Config_DoesntExist: return "Config_DoesntExist";
    case Veyr_ErrorCode_Config_TypeMismatch: return "Config_TypeMismatch";
    /* A code outside the list still gives a printable text, so the result is never null and can go
       straight to %s. Callers print the number beside it, which keeps such a code identifiable. */
    default: return "unnamed code";
    }
}

/* Prints a failed call's code; true when the call gave a value (success or a data-quality
 * code that still comes with one). */
static int check(const char* call, Veyr_ErrorCode code)
{
    /* Success returns silently, so a sample in which all calls succeed shows only its values. */
    if (code == Veyr_ErrorCode_None)
        return 1;
    printf("  %s: %s (%d)\n", call, errorName(code), (int)code);
    /* These two codes are printed like failures but still count as a value. With LowAccuracy for
       the left eye and None for the right, the sample shows one diagnostic line and then the gaze
       line. Any other code, Data_NoUpdate included, gives 0 and the caller skips the values. */
    return code == Veyr_ErrorCode_Data_LowAccuracy || code == Veyr_ErrorCode_Data_Unreliable;
}

/* Uses the monotonic clock, so setting the system time during a run neither stretches nor cuts it.
   The start value must come from the same clock. */
static double secondsSince(const struct timespec* start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* The nanosecond difference may be negative, and the signed sum corrects it. From 10 s
       900000000 ns to 12 s 100000000 ns gives 2 + (-0.8) = 1.2 seconds. */
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Prints one sample in two independent halves, eyes and then pose. Each half fetches first and
   calls its getters only if the fetch gave a value, so a failed eye fetch does not suppress the
   pose. */
static void printSample(Veyr_Headset headset, double t)
{
    /* Both fetches write here. The eye frame's id must be printed before the pose fetch overwrites
       it; the pose line takes its id from the pose itself. */
    Veyr_FrameTimestamp frame = {0, 0};
    Veyr_Vec3 left = {0, 0, 0}, right = {0, 0, 0};
    Veyr_Ray ray = {{0, 0, 0}, {0, 0, 0}};
    /* Has no initial value, so it may be read only after both checks of the pose half have passed. */
    Veyr_Pose pose;

    printf("t=%4.2fs\n", t);
    if (check("veyr_Headset_fetchEyeTrackingData", veyr_Headset_fetchEyeTrackingData(headset, &frame))) {
        /* Both eyes are queried before either result is tested, so a failure on the left does not
           hide the right eye's code. The gaze line needs both. */
        int haveLeft = check("veyr_Headset_getGazeVector(left)", veyr_Headset_getGazeVector(headset, Veyr_Eye_Left, &left));
        int haveRight = check("veyr_Headset_getGazeVector(right)", veyr_Headset_getGazeVector(headset, Veyr_Eye_Right, &right));
        if (haveLeft && haveRight)
            printf("  eye frame %llu  gaze left (%+.3f %+.3f %+.3f)  right (%+.3f %+.3f %+.3f)\n",
                   (unsigned long long)frame.id, left.x, left.y, left.z, right.x, right.y, right.z);
        if (check("veyr_Headset_getCombinedGazeRay", veyr_Headset_getCombinedGazeRay(headset, &ray)))
            printf("  combined ray origin (%+.3f %+.3f %+.3f) direction (%+.3f %+.3f %+.3f)\n", ray.origin.x,
                   ray.origin.y, ray.origin.z, ray.direction.x, ray.direction.y, ray.direction.z);
    }
    /* The && keeps the order: the pose is asked for only once the fetch has given a value. */
    if (check("veyr_Headset_fetchPoseData", veyr_Headset_fetchPoseData(headset, &frame)) &&
        check("veyr_Headset_getPose", veyr_Headset_getPose(headset, &pose)))
        printf("  pose frame %llu  position (%+.3f %+.3f %+.3f)  orientation (%+.3f %+.3f %+.3f %+.3f)\n",
               (unsigned long long)pose.id, pose.position.x, pose.position.y, pose.position.z, pose.orientation.x,
               pose.orientation.y, pose.orientation.z, pose.orientation.w);
}

int main(int argc, char** argv)
{
    /* Fractions such as 2.5 are accepted. Text that is not a number gives 0.0, in which case the
       loop below never runs and the program still ends normally. */
    const double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    const Veyr_ClientCapabilities wanted =
        (Veyr_ClientCapabilities)(Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_OrientationTracking |
                                  Veyr_ClientCapabilities_PositionTracking);
    Veyr_Headset headset = NULL;
    /* The headset starts with no capabilities and they are registered separately, so a creation
       failure and a registration failure are reported under their own names. */
    Veyr_ErrorCode code = veyr_createHeadset((Veyr_ClientCapabilities)0, &headset);
    if (code != Veyr_ErrorCode_None) {
        printf("veyr_createHeadset: %s (%d)\n", errorName(code), (int)code);
        return 1;
    }
    code = veyr_Headset_registerCapabilities(headset, wanted);
    /* Not fatal: the loop still runs and each sample prints the codes its calls return. */
    if (code != Veyr_ErrorCode_None)
        printf("veyr_Headset_registerCapabilities: %s (%d)\n", errorName(code), (int)code);

    struct timespec start;
    /* The clock starts before the settling wait, so that wait counts towards SECONDS. An argument
       of 0.5 prints no sample, and the default 5 gives at most 18, from about t=0.60 in steps of
       at least 0.25 s. */
    clock_gettime(CLOCK_MONOTONIC, &start);
    /* The service maps its data for us after the first heartbeat; a short wait avoids a first
     * sample of "not registered" answers. */
    const struct timespec settle = {0, 600 * 1000 * 1000};
    nanosleep(&settle, NULL);
    const struct timespec period = {0, 250 * 1000 * 1000};
    while (secondsSince(&start) < seconds) {
        printSample(headset, secondsSince(&start));
        /* When stdout is a pipe or a file it is normally block-buffered; flushing shows each
           sample as it is taken. */
        fflush(stdout);
        nanosleep(&period, NULL);
    }

    code = veyr_Headset_destroy(headset);
    /* Only a failed creation or a failed destroy makes the exit status 1. Codes printed during
       registration or sampling do not change it. */
    if (code != Veyr_ErrorCode_None) {
        printf("veyr_Headset_destroy: %s (%d)\n", errorName(code), (int)code);
        return 1;
    }
    printf("done\n");
    return 0;
}
