// Named points in time that the headset and compositor clients mark unconditionally; in this
// library they record nothing, so a tracing build can give them bodies without touching
// callers. Also the frame-rate counter of the compositor client.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace Veyr {

// Outcome of a render-pose wait; five values 0 to 4.
enum class WaitResult : int32_t {};

namespace Trace {

VEYR_EXPORT void logWaitForRenderPose_Start();
// Throws "Invalid wait result: <n>" for a value of 5 or more.
VEYR_EXPORT void logWaitForRenderPose_End(WaitResult result, uint64_t elapsedNanoseconds);
VEYR_EXPORT void logClientSubmit();
VEYR_EXPORT void logInternalSubmit();
VEYR_EXPORT void logClientFrameIncrement();
VEYR_EXPORT void logCompositorReleaseClients();
VEYR_EXPORT void logCompositorReleaseWait_Start();
VEYR_EXPORT void logCompositorWait_Start();
VEYR_EXPORT void logDirectModeWillVsync();
VEYR_EXPORT void logDirectModeVsyncComplete();
VEYR_EXPORT void logEyeCameraReadFrame();
VEYR_EXPORT void logPosCameraReadFrame();
VEYR_EXPORT void logEtProcessFrame_Start();
VEYR_EXPORT void logPtProcessFrame_Start();
VEYR_EXPORT void logCompositorReleaseWait_End(uint64_t duration);
VEYR_EXPORT void logCompositorWait_End(uint64_t duration);
VEYR_EXPORT void logEtProcessFrame_End(uint64_t duration);
VEYR_EXPORT void logPtProcessFrame_End(uint64_t duration);
VEYR_EXPORT void logDirectModeGetRenderTarget(int index);
VEYR_EXPORT void logDirectModeWillPresent(int index);

namespace Headset {
#define VEYR_TRACE_HEADSET_HOOKS(X)                                                                                    \
    X(logInitialise) X(logIsHardwareConnected) X(logIsHardwareReady) X(logCheckSoftwareVersions)                       \
    X(logGetSoftwareVersions) X(logIsEyeTrackingEnabled) X(logIsEyeTrackingReady) X(logIsMotionReady)                  \
    X(logTareOrientationSensor) X(logIsPositionReady) X(logTarePositionSensors) X(logTurnOnPositionTrackingLEDs)       \
    X(logTurnOffPositionTrackingLEDs) X(logGetHmdPose) X(logGetPoseByIndex) X(logGetPoseByIndex_End)                   \
    X(logGetProjectionMatricesLH) X(logGetProjectionMatricesLH_End) X(logGetProjectionMatricesRH)                      \
    X(logGetProjectionMatricesRH_End) X(logGetRawProjectionValues) X(logGetRawProjectionValues_End)                    \
    X(logGetEyeToHeadMatrices) X(logGetEyeToHeadMatrices_End) X(logGetIOD) X(logGetIOD_End) X(logGetGazeVector)        \
    X(logGetGazeVector_End) X(logGetGazeVectors) X(logGetGazeVectors_End) X(logGetGazeConvergence)                     \
    X(logGetGazeConvergence_End) X(logCheckEyesClosed) X(logCheckEyesTracked) X(logIsEyeTrackingCalibrated)            \
    X(logIsEyeTrackingCalibrating) X(logGetHmdPose_End) X(logEnsureEyeTrackingCalibration)
#define VEYR_TRACE_DECLARE(name) VEYR_EXPORT void name();
VEYR_TRACE_HEADSET_HOOKS(VEYR_TRACE_DECLARE)
#undef VEYR_TRACE_DECLARE
} // namespace Headset

} // namespace Trace

// Counts frames and logs one Debug line with the rate once per period. Not locked: its owner
// calls update() from one thread at a time.
struct VEYR_EXPORT FramesPerNSeconds {
    std::string name;
    int64_t periodMilliseconds;
    float count; // negative: not started
    std::chrono::system_clock::time_point lastReport;

    FramesPerNSeconds(std::string name, int64_t periodMilliseconds, float count = -1.0f)
        : name(std::move(name)), periodMilliseconds(periodMilliseconds), count(count)
    {
    }

    template <class TimePoint>
    void update(TimePoint now)
    {
        update(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(now.time_since_epoch())));
    }
    void update(std::chrono::system_clock::time_point now);
};

} // namespace Veyr
