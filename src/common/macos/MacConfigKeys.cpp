// The macOS flavour's public key list and platform defaults, checked at compile time against
// the counts the C interface relies on.
#include "common/macos/MacConfigKeys.h"

#include "common/PublicConfigKeyList.h"

namespace Veyr {

namespace Details {
int32_t ConfigDefault<ConfigKeys::compositorDrawTimerBufferUS>::defaultValue() { return 5000; }
int32_t ConfigDefault<ConfigKeys::compositorDistortionMeshNumCols>::defaultValue() { return 25; }
int32_t ConfigDefault<ConfigKeys::compositorDistortionMeshNumRows>::defaultValue() { return 25; }
float ConfigDefault<ConfigKeys::compositorSupersampleFactor>::defaultValue() { return 1.0f; }
} // namespace Details

namespace {

constexpr ConfigKeyEntry kEntries[kPublicConfigKeyCount] = {
    VEYR_PUBLIC_KEY(eyeTrackingEyeByEyeCalibration),
    VEYR_PUBLIC_KEY(allowEyeLedBrightnessControl),
    VEYR_PUBLIC_KEY(eyeTrackingEnableCuda),
    VEYR_PUBLIC_KEY(analyticsEnabled),
    VEYR_PUBLIC_KEY(analyticsLogging),
    VEYR_PUBLIC_KEY(analyticsUrlHttps),
    VEYR_PUBLIC_KEY(analyticsVerifyServerResponse),
    VEYR_PUBLIC_KEY(cameraDebug),
    VEYR_PUBLIC_KEY(cameraNormalizeFrameRate),
    VEYR_PUBLIC_KEY(chaperoneEffects),
    VEYR_PUBLIC_KEY(chaperoneEnabled),
    VEYR_PUBLIC_KEY(chaperoneWaitForContent),
    VEYR_PUBLIC_KEY(companionEnableOpenVR),
    VEYR_PUBLIC_KEY(companionEnableEyeFeedback),
    VEYR_PUBLIC_KEY(compositorDrawTimerBusyWaitUseYield),
    VEYR_PUBLIC_KEY(compositorDrawTimerProfileLogAll),
    VEYR_PUBLIC_KEY(compositorRunsHighPriority),
    VEYR_PUBLIC_KEY(compositorUseTimeWarp),
    VEYR_PUBLIC_KEY(compositorDebugFreeze),
    VEYR_PUBLIC_KEY(debugToolPassiveOrientation),
    VEYR_PUBLIC_KEY(debugToolPassivePosition),
    VEYR_PUBLIC_KEY(debugToolPassiveGaze),
    VEYR_PUBLIC_KEY(eyeTrackingEnablePerformanceOptimization),
    VEYR_PUBLIC_KEY(eyeTrackingEnableParallel),
    VEYR_PUBLIC_KEY(disableHmdAdjustment),
    VEYR_PUBLIC_KEY(disableHmdAdjustmentInContent),
    VEYR_PUBLIC_KEY(disableBrightnessAdjustment),
    VEYR_PUBLIC_KEY(stabilizeBrightnessAdjustment),
    VEYR_PUBLIC_KEY(eyeTrackingAllowOneEyePassCalibration),
    VEYR_PUBLIC_KEY(etFeedbackSmooth),
    VEYR_PUBLIC_KEY(autostartService),
    VEYR_PUBLIC_KEY(compositorClientDetailedLogging),
    VEYR_PUBLIC_KEY(compositorClientSyncSubmit),
    VEYR_PUBLIC_KEY(logListenPort),
    VEYR_PUBLIC_KEY(logSendPort),
    VEYR_PUBLIC_KEY(positionTrackingCameraHeight),
    VEYR_PUBLIC_KEY(positionTrackingCameraWidth),
    VEYR_PUBLIC_KEY(stereoCameraHeight),
    VEYR_PUBLIC_KEY(stereoCameraPID),
    VEYR_PUBLIC_KEY(stereoCameraVID),
    VEYR_PUBLIC_KEY(stereoCameraWidth),
    VEYR_PUBLIC_KEY(analyticsUrlPort),
    VEYR_PUBLIC_KEY(analyticsSendIntervalMS),
    VEYR_PUBLIC_KEY(analyticsSessionUpdateIntervalMS),
    VEYR_PUBLIC_KEY(companionAdapterCheckIntervalMS),
    VEYR_PUBLIC_KEY(compositorDisplayMode),
    VEYR_PUBLIC_KEY(compositorDrawTimerBufferUS),
    VEYR_PUBLIC_KEY(compositorDrawTimerBusyWaitTimeUS),
    VEYR_PUBLIC_KEY(compositorDrawTimerProfileIterations),
    VEYR_PUBLIC_KEY(compositorDrawTimerProfileToleranceUS),
    VEYR_PUBLIC_KEY(debugToolButtonUpdateRate),
    VEYR_PUBLIC_KEY(debugToolEyeImageRate),
    VEYR_PUBLIC_KEY(debugToolMaxLogs),
    VEYR_PUBLIC_KEY(debugToolPosImageRate),
    VEYR_PUBLIC_KEY(debugToolTextUpdateRate),
    VEYR_PUBLIC_KEY(eyeTrackingFrameSkip),
    VEYR_PUBLIC_KEY(hardwareHeadsetProductID),
    VEYR_PUBLIC_KEY(hardwareHeadsetVendorID),
    VEYR_PUBLIC_KEY(hardwareKeepAlivePeriodMS),
    VEYR_PUBLIC_KEY(hardwareMonitorPeriodMS),
    VEYR_PUBLIC_KEY(hardwareTagMask),
    VEYR_PUBLIC_KEY(positionTrackingCameraFPS),
    VEYR_PUBLIC_KEY(positionTrackingGyroCalibrationIntervalMS),
    VEYR_PUBLIC_KEY(stereoCameraFPS),
    VEYR_PUBLIC_KEY(cameraRecordingMaxFileSize),
    VEYR_PUBLIC_KEY(cameraRecordingMaxFileCount),
    VEYR_PUBLIC_KEY(compositorDistortionMeshNumCols),
    VEYR_PUBLIC_KEY(compositorDistortionMeshNumRows),
    VEYR_PUBLIC_KEY(currentUserProfile),
    VEYR_PUBLIC_KEY(serviceClientTimeoutMS),
    VEYR_PUBLIC_KEY(serviceHelperThreadIntervalMS),
    VEYR_PUBLIC_KEY(fovInDegrees),
    VEYR_PUBLIC_KEY(iod),
    VEYR_PUBLIC_KEY(companionCalibratorDotScale),
    VEYR_PUBLIC_KEY(compositorSupersampleFactor),
    VEYR_PUBLIC_KEY(compositorWarpTime),
    VEYR_PUBLIC_KEY(compositorWarpTimeROffset),
    VEYR_PUBLIC_KEY(compositorLayerInvalidationTime),
    VEYR_PUBLIC_KEY(compositorDebugSpin),
    VEYR_PUBLIC_KEY(eyeTrackingGazeWarpFactor),
    VEYR_PUBLIC_KEY(calibrationNoRendererTimeout),
    VEYR_PUBLIC_KEY(calibrationNoUserTimeout),
    VEYR_PUBLIC_KEY(hmdAdjustmentTimeout),
    VEYR_PUBLIC_KEY(eyeTrackingGazeSmoothingStrength),
    VEYR_PUBLIC_KEY(userRescanPeriod),
    VEYR_PUBLIC_KEY(positionTrackingCameraFloorOffset),
    VEYR_PUBLIC_KEY(positionTrackingCameraHorizOffset),
    VEYR_PUBLIC_KEY(positiontrackingCameraDepthOffset),
    VEYR_PUBLIC_KEY(logApiEntryPoints),
    VEYR_PUBLIC_KEY(clientIgnoreServerKillSignal),
    VEYR_PUBLIC_KEY(httpEnabled),
    VEYR_PUBLIC_KEY(httpLogging),
    VEYR_PUBLIC_KEY(httpDetailedLogging),
    VEYR_PUBLIC_KEY(httpAllowPlaintext),
    VEYR_PUBLIC_KEY(frameTimestampFromCamera),
    VEYR_PUBLIC_KEY(openglEnableDebugOutput),
    VEYR_PUBLIC_KEY(disableOpenGL),
    VEYR_PUBLIC_KEY(disableOpenGL_EGL),
    VEYR_PUBLIC_KEY(disableOpenGL_GLX),
    VEYR_PUBLIC_KEY(disableMetal),
    VEYR_PUBLIC_KEY(allowTopDown),
    VEYR_PUBLIC_KEY(allowVersionsImcompability),
    VEYR_PUBLIC_KEY(logWriteToStdout),
    VEYR_PUBLIC_KEY(logServiceAllowRemoteListen),
    VEYR_PUBLIC_KEY(logServiceSystemInfo),
    VEYR_PUBLIC_KEY(logServiceWriteFullLogToFile),
    VEYR_PUBLIC_KEY(serviceDebugCompanionState),
    VEYR_PUBLIC_KEY(serviceDebugCompositorState),
    VEYR_PUBLIC_KEY(serviceKeepCompanionAlive),
    VEYR_PUBLIC_KEY(serviceKeepCompositorAlive),
    VEYR_PUBLIC_KEY(serviceLaunch),
    VEYR_PUBLIC_KEY(videoDebug),
    VEYR_PUBLIC_KEY(httpNoDataTimeout),
    VEYR_PUBLIC_KEY(httpCompleteTimout),
    VEYR_PUBLIC_KEY(serviceArbitraryRotationAngle),
    VEYR_PUBLIC_KEY(serviceArbitraryRotationAxisX),
    VEYR_PUBLIC_KEY(serviceArbitraryRotationAxisY),
    VEYR_PUBLIC_KEY(serviceArbitraryRotationAxisZ),
    VEYR_PUBLIC_KEY(openvrGazeCombined),
    VEYR_PUBLIC_KEY(openvrGazeL),
    VEYR_PUBLIC_KEY(openvrGazeR),
    VEYR_PUBLIC_KEY(headOffsetY),
    VEYR_PUBLIC_KEY(headOffsetZ),
    VEYR_PUBLIC_KEY(compositorLDistortionCenterX),
    VEYR_PUBLIC_KEY(compositorLDistortionCenterY),
    VEYR_PUBLIC_KEY(compositorLDistortionHeight),
    VEYR_PUBLIC_KEY(compositorLDistortionWidth),
    VEYR_PUBLIC_KEY(compositorRDistortionCenterX),
    VEYR_PUBLIC_KEY(compositorRDistortionCenterY),
    VEYR_PUBLIC_KEY(compositorRDistortionHeight),
    VEYR_PUBLIC_KEY(compositorRDistortionWidth),
    VEYR_PUBLIC_KEY(companionFileName),
    VEYR_PUBLIC_KEY(compositorFileName),
    VEYR_PUBLIC_KEY(debugtoolFileName),
    VEYR_PUBLIC_KEY(displayManufacturerName),
    VEYR_PUBLIC_KEY(veyrTrayFileName),
    VEYR_PUBLIC_KEY(logListenHost),
    VEYR_PUBLIC_KEY(logSendHost),
    VEYR_PUBLIC_KEY(mirrorClientFileName),
    VEYR_PUBLIC_KEY(runtimeServiceName),
    VEYR_PUBLIC_KEY(eyeTrackingCalibrationMethod),
    VEYR_PUBLIC_KEY(runtimeIPCPort),
    VEYR_PUBLIC_KEY(compositorClientPort),
    VEYR_PUBLIC_KEY(companionIPCPort),
    VEYR_PUBLIC_KEY(analyticsUrlHost),
    VEYR_PUBLIC_KEY(analyticsUrlPath),
    VEYR_PUBLIC_KEY(positionTrackingCameraIDList),
    VEYR_PUBLIC_KEY(shapePredictorL),
    VEYR_PUBLIC_KEY(shapePredictorR),
    VEYR_PUBLIC_KEY(shapePredictorGlassL),
    VEYR_PUBLIC_KEY(shapePredictorGlassR),
    VEYR_PUBLIC_KEY(glassDetector),
    VEYR_PUBLIC_KEY(languageOverride),
    VEYR_PUBLIC_KEY(assetsFolder),
    VEYR_PUBLIC_KEY(logFileTimeFormat),
};

} // namespace

constexpr ConfigKeyList publicConfigKeys{kEntries, kPublicConfigKeyCount};

namespace {

using Details::countOf;
using Details::excludes;

static_assert(countOf(kEntries, ConfigValueType::Bool) == 57, "57 bool keys");
static_assert(countOf(kEntries, ConfigValueType::Int) == 38, "38 int keys");
static_assert(countOf(kEntries, ConfigValueType::Float) == 36, "36 float keys");
static_assert(countOf(kEntries, ConfigValueType::String) == 24, "24 string keys");
static_assert(excludes(kEntries, ConfigKeys::disableDX11) && excludes(kEntries, ConfigKeys::disableVulkan) &&
                  excludes(kEntries, ConfigKeys::renderDisableDrm),
              "the backend switches of the other platforms stay out of the public list");
static_assert(Details::namesUnique(kEntries), "key names are unique");

} // namespace

} // namespace Veyr
