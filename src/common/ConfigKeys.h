// The closed list of configuration keys: one text constant per key (its name), the key's value
// type and compiled default, and the public list that the C interface searches by name.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
// Defined by the log; the compiled default of LOG_WRITE_TO_STDOUT, read at each use.
extern bool logWriteToStdoutDefault;
}

namespace Veyr {

// No value is 0, so that an entry missing from the list counts as no type at all.
enum class ConfigValueType { Bool = 1, Int, Float, String };

namespace Details {

// One specialization per key: `using Type` (bool, int32_t, float or std::string) and
// `static Type defaultValue()`, called each time a default is needed. A key without one does
// not compile.
template <const char* Key>
struct ConfigDefault;

// The headset maker's USB vendor id, shared by three defaults.
inline constexpr int32_t kHeadsetVendorId = 0x3A5C;

} // namespace Details

// Declares one key in two parts: the name constant and the ConfigDefault specialization that
// Config<Key> reads. VEYR_CONFIG_INT(logSendPort, "LOG_SEND_PORT", 5395) makes
// ConfigKeys::logSendPort, with Type int32_t and a defaultValue() returning 5395. The name is an
// inline constexpr array because a template argument needs an object with linkage, which a string
// literal is not, and inline gives it one address in every source file. Use it directly inside
// namespace Veyr, since it opens both inner namespaces itself. A repeated id does not compile, but
// a repeated name under another id does, so names must be kept unique by hand.
#define VEYR_CONFIG_KEY(type, id, name, def)                                                                 \
    namespace ConfigKeys {                                                                                   \
    inline constexpr char id[] = name;                                                                       \
    }                                                                                                        \
    namespace Details {                                                                                      \
    template <>                                                                                              \
    struct ConfigDefault<ConfigKeys::id> {                                                                   \
        using Type = type;                                                                                   \
        static Type defaultValue() { return def; }                                                           \
    };                                                                                                       \
    }
// A key whose compiled default depends on the platform: its default is defined beside the
// platform's public list (common/linux/, common/macos/), as a plain function. A member of the
// specialization would carry the key's address in its symbol, which gcc and clang mangle apart:
// a program built by one could not link the library built by the other.
#define VEYR_CONFIG_KEY_PLATFORM_DEFAULT(type, id, name)                                                     \
    namespace ConfigKeys {                                                                                   \
    inline constexpr char id[] = name;                                                                       \
    }                                                                                                        \
    namespace Details {                                                                                      \
    VEYR_EXPORT type id##PlatformDefault();                                                                  \
    template <>                                                                                              \
    struct ConfigDefault<ConfigKeys::id> {                                                                   \
        using Type = type;                                                                                   \
        static Type defaultValue() { return id##PlatformDefault(); }                                         \
    };                                                                                                       \
    }
// The four short forms fix Type to the types for which typed access is instantiated (bool,
// int32_t, float, std::string). The def expression becomes the body of a function and is evaluated
// at each call, not where the key is declared: LOG_WRITE_TO_STDOUT therefore follows later changes
// of logWriteToStdoutDefault. Being expanded inside Details, def can also use that namespace's
// constants unqualified, as kHeadsetVendorId is. It converts to bool implicitly, so a number given
// by mistake would compile and count as true unless it is 0.
#define VEYR_CONFIG_BOOL(id, name, def) VEYR_CONFIG_KEY(bool, id, name, def)
// The default may be written in hexadecimal, but an override may not: convertToType<int32_t> takes
// decimal digits only. To set STEREO_CAMERA_VID to its own default 0x3A5C, the text must be 14940;
// "0x3A5C" is refused at the x. A default must fit int32_t and be a whole number, because the
// return statement converts it implicitly and would cut 2.5 down to 2.
#define VEYR_CONFIG_INT(id, name, def) VEYR_CONFIG_KEY(int32_t, id, name, def)
// Write the default with the f suffix, so that it is a float from the start. Config::set and
// setConfigValueString decide whether a value is the default by exact comparison, which works
// because equal decimal texts give equal floats: "0.063" and "0.0630" both convert to the same
// value as 0.063f and count as the default of IOD, while "0.0631" does not.
#define VEYR_CONFIG_FLOAT(id, name, def) VEYR_CONFIG_KEY(float, id, name, def)
// The default is a literal from which every defaultValue() call builds a new std::string. No
// shared string object exists that could be destroyed at exit while another thread still reads
// configuration. The empty default, as for LOC_LANGUAGE_OVERRIDE, is an ordinary value of the key;
// code that uses such a key has to handle an empty result itself. def must not be a null pointer,
// since a std::string cannot be built from one.
#define VEYR_CONFIG_STRING(id, name, def) VEYR_CONFIG_KEY(std::string, id, name, def)

// The keys both platforms share, in the order of the public lists (the four types interleaved);
// the keys of one platform only are declared beside its list (common/linux/LinuxConfigKeys.h,
// common/macos/MacConfigKeys.h).
VEYR_CONFIG_BOOL(eyeTrackingEyeByEyeCalibration, "EYE_TRACKING_EYEBYEYE_CALIBRATION", false)
VEYR_CONFIG_BOOL(allowEyeLedBrightnessControl, "ALLOW_EYE_LED_BRIGHTNESS_CONTROL", false)
VEYR_CONFIG_BOOL(eyeTrackingEnableCuda, "EYE_TRACKING_ENABLE_CUDA", true)
VEYR_CONFIG_BOOL(analyticsEnabled, "ANALYTICS_ENABLED", true)
VEYR_CONFIG_BOOL(analyticsLogging, "ANALYTICS_LOGGING", false)
VEYR_CONFIG_BOOL(analyticsUrlHttps, "ANALYTICS_URL_HTTPS", true)
VEYR_CONFIG_BOOL(analyticsVerifyServerResponse, "ANALYTICS_VERIFY_SERVER_RESPONSE", true)
VEYR_CONFIG_BOOL(cameraDebug, "CAMERA_DEBUG", false)
VEYR_CONFIG_BOOL(cameraNormalizeFrameRate, "CAMERA_NORMALIZE_FRAME_RATE", true)
VEYR_CONFIG_BOOL(chaperoneEffects, "CHAPERONE_EFFECTS", true)
VEYR_CONFIG_BOOL(chaperoneEnabled, "CHAPERONE_ENABLED", false)
VEYR_CONFIG_BOOL(chaperoneWaitForContent, "CHAPERONE_WAIT_FOR_CONTENT", true)
VEYR_CONFIG_BOOL(companionEnableOpenVR, "COMPANION_ENABLE_OPENVR", false)
VEYR_CONFIG_BOOL(companionEnableEyeFeedback, "COMPANION_ENABLE_EYE_FEEDBACK", true)
VEYR_CONFIG_BOOL(compositorDrawTimerBusyWaitUseYield, "COMPOSITOR_DRAW_TIMER_BUSY_WAIT_USE_YIELD", true)
VEYR_CONFIG_BOOL(compositorDrawTimerProfileLogAll, "COMPOSITOR_DRAW_TIMER_PROFILE_LOG_ALL", false)
VEYR_CONFIG_BOOL(compositorRunsHighPriority, "COMPOSITOR_RUNS_HIGH_PRIORITY", true)
VEYR_CONFIG_BOOL(compositorUseTimeWarp, "COMPOSITOR_USE_TIME_WARP", true)
VEYR_CONFIG_BOOL(compositorDebugFreeze, "COMPOSITOR_DEBUG_FREEZE", false)
VEYR_CONFIG_BOOL(debugToolPassiveOrientation, "CONFIG_TOOL_PASSIVE_ORIENTATION", false)
VEYR_CONFIG_BOOL(debugToolPassivePosition, "CONFIG_TOOL_PASSIVE_POSITION", false)
VEYR_CONFIG_BOOL(debugToolPassiveGaze, "CONFIG_TOOL_PASSIVE_GAZE", false)
VEYR_CONFIG_BOOL(eyeTrackingEnablePerformanceOptimization, "EYE_TRACKING_ENABLE_PERFORMANCE_OPTIMIZATION", false)
VEYR_CONFIG_BOOL(eyeTrackingEnableParallel, "EYE_TRACKING_ENABLE_PARALLEL", true)
VEYR_CONFIG_BOOL(disableHmdAdjustment, "DISABLE_HMD_ADJUSTMENT", false)
VEYR_CONFIG_BOOL(disableHmdAdjustmentInContent, "DISABLE_HMD_ADJUSTMENT_IN_CONTENT", false)
VEYR_CONFIG_BOOL(disableBrightnessAdjustment, "DISABLE_BRIGHTNESS_ADJUSTMENT", false)
VEYR_CONFIG_BOOL(stabilizeBrightnessAdjustment, "STABILIZE_BRIGHTNESS_ADJUSTMENT", false)
VEYR_CONFIG_BOOL(eyeTrackingAllowOneEyePassCalibration, "EYE_TRACKING_ALLOW_ONE_EYE_PASS_CALIBRATION", false)
VEYR_CONFIG_BOOL(etFeedbackSmooth, "EYE_TRACKING_FEEDBACK_SMOOTH", true)
VEYR_CONFIG_BOOL(autostartService, "AUTOSTART_SERVICE", true)
VEYR_CONFIG_BOOL(compositorClientDetailedLogging, "COMPOSITOR_CLIENT_DETAILED_LOGGING", false)
VEYR_CONFIG_BOOL(compositorClientSyncSubmit, "COMPOSITOR_CLIENT_SYNC_SUBMIT", false)
VEYR_CONFIG_INT(logListenPort, "LOG_LISTEN_PORT", 5396)
VEYR_CONFIG_INT(logSendPort, "LOG_SEND_PORT", 5395)
VEYR_CONFIG_INT(positionTrackingCameraHeight, "POSITION_TRACKING_CAMERA_HEIGHT", 480)
VEYR_CONFIG_INT(positionTrackingCameraWidth, "POSITION_TRACKING_CAMERA_WIDTH", 640)
VEYR_CONFIG_INT(stereoCameraHeight, "STEREO_CAMERA_HEIGHT", 240)
VEYR_CONFIG_INT(stereoCameraPID, "STEREO_CAMERA_PID", 2)
VEYR_CONFIG_INT(stereoCameraVID, "STEREO_CAMERA_VID", kHeadsetVendorId)
VEYR_CONFIG_INT(stereoCameraWidth, "STEREO_CAMERA_WIDTH", 640)
VEYR_CONFIG_INT(analyticsUrlPort, "ANALYTICS_URL_PORT", 0)
VEYR_CONFIG_INT(analyticsSendIntervalMS, "ANALYTICS_SEND_INTERVAL_MS", 10000)
VEYR_CONFIG_INT(analyticsSessionUpdateIntervalMS, "ANALYTICS_SESSION_UPDATE_INTERVAL_MS", 1800000)
VEYR_CONFIG_INT(companionAdapterCheckIntervalMS, "COMPANION_ADAPTER_CHECK_INTERVAL_MS", 500)
VEYR_CONFIG_INT(compositorDisplayMode, "COMPOSITOR_DISPLAY_MODE", 1)
VEYR_CONFIG_KEY_PLATFORM_DEFAULT(int32_t, compositorDrawTimerBufferUS, "COMPOSITOR_DRAW_TIMER_BUFFER_US")
VEYR_CONFIG_INT(compositorDrawTimerBusyWaitTimeUS, "COMPOSITOR_DRAW_TIMER_BUSY_WAIT_TIME_US", 800)
VEYR_CONFIG_INT(compositorDrawTimerProfileIterations, "COMPOSITOR_DRAW_TIMER_PROFILE_ITERATIONS", 140)
VEYR_CONFIG_INT(compositorDrawTimerProfileToleranceUS, "COMPOSITOR_DRAW_TIMER_PROFILE_TOLERANCE_US", 250)
VEYR_CONFIG_INT(debugToolButtonUpdateRate, "CONFIG_TOOL_BUTTON_UPDATE_RATE", 200)
VEYR_CONFIG_INT(debugToolEyeImageRate, "CONFIG_TOOL_EYE_IMAGE_RATE", 30)
VEYR_CONFIG_INT(debugToolMaxLogs, "CONFIG_TOOL_MAX_LOGS", 500)
VEYR_CONFIG_INT(debugToolPosImageRate, "CONFIG_TOOL_POS_IMAGE_RATE", 30)
VEYR_CONFIG_INT(debugToolTextUpdateRate, "CONFIG_TOOL_TEXT_UPDATE_RATE", 25)
VEYR_CONFIG_INT(eyeTrackingFrameSkip, "EYE_TRACKING_FRAME_SKIP", 1)
VEYR_CONFIG_INT(hardwareHeadsetProductID, "HARDWARE_HEADSET_PRODUCT_ID", 0)
VEYR_CONFIG_INT(hardwareHeadsetVendorID, "HARDWARE_HEADSET_VENDOR_ID", kHeadsetVendorId)
VEYR_CONFIG_INT(hardwareKeepAlivePeriodMS, "HARDWARE_KEEP_ALIVE_PERIOD_MS", 5000)
VEYR_CONFIG_INT(hardwareMonitorPeriodMS, "HARDWARE_MONITOR_PERIOD_MS", 500)
VEYR_CONFIG_INT(hardwareTagMask, "HARDWARE_TAG_MASK", 127)
VEYR_CONFIG_INT(positionTrackingCameraFPS, "POSITION_TRACKING_CAMERA_FPS", 100)
VEYR_CONFIG_INT(positionTrackingGyroCalibrationIntervalMS, "POSITION_TRACKING_GYRO_CALIBRATION_INTERVAL_MS", 300000)
VEYR_CONFIG_INT(stereoCameraFPS, "STEREO_CAMERA_FPS", 120)
VEYR_CONFIG_INT(cameraRecordingMaxFileSize, "CAMERA_RECORDING_MAX_FILE_SIZE", 0)
VEYR_CONFIG_INT(cameraRecordingMaxFileCount, "CAMERA_RECORDING_MAX_FILE_COUNT", 0)
VEYR_CONFIG_KEY_PLATFORM_DEFAULT(int32_t, compositorDistortionMeshNumCols, "COMPOSITOR_DISTORTION_MESH_NUM_COLS")
VEYR_CONFIG_KEY_PLATFORM_DEFAULT(int32_t, compositorDistortionMeshNumRows, "COMPOSITOR_DISTORTION_MESH_NUM_ROWS")
VEYR_CONFIG_INT(currentUserProfile, "CURRENT_USER_PROFILE", 0)
VEYR_CONFIG_INT(serviceClientTimeoutMS, "SERVICE_CLIENT_TIMEOUT_MS", 5000)
VEYR_CONFIG_INT(serviceHelperThreadIntervalMS, "SERVICE_HELPER_THREAD_INTERVAL_MS", 1000)
VEYR_CONFIG_FLOAT(fovInDegrees, "FOV_IN_DEGREES", 95.0f)
VEYR_CONFIG_FLOAT(iod, "IOD", 0.063f)
VEYR_CONFIG_FLOAT(companionCalibratorDotScale, "COMPANION_CALIBRATOR_DOT_SCALE", 1.0f)
VEYR_CONFIG_KEY_PLATFORM_DEFAULT(float, compositorSupersampleFactor, "COMPOSITOR_SUPERSAMPLE_FACTOR")
VEYR_CONFIG_FLOAT(compositorWarpTime, "COMPOSITOR_WARP_TIME", 0.006f)
VEYR_CONFIG_FLOAT(compositorWarpTimeROffset, "COMPOSITOR_WARP_TIME_R_OFFSET", 0.0012f)
VEYR_CONFIG_FLOAT(compositorLayerInvalidationTime, "COMPOSITOR_LAYER_INVALIDATION_TIME", 2.0f)
VEYR_CONFIG_FLOAT(compositorDebugSpin, "COMPOSITOR_DEBUG_SPIN", 0.0f)
VEYR_CONFIG_FLOAT(eyeTrackingGazeWarpFactor, "EYE_TRACKING_GAZE_WARP_FACTOR", 5.0f)
VEYR_CONFIG_FLOAT(calibrationNoRendererTimeout, "CALIBRATION_NO_RENDERER_TIMEOUT", 2.5f)
VEYR_CONFIG_FLOAT(calibrationNoUserTimeout, "CALIBRATION_NO_USER_TIMEOUT", 30.0f)
VEYR_CONFIG_FLOAT(hmdAdjustmentTimeout, "HMD_ADJUSTMENT_TIMEOUT", 10.0f)
VEYR_CONFIG_FLOAT(eyeTrackingGazeSmoothingStrength, "EYE_TRACKING_GAZE_SMOOTHING_STRENGTH", 5.0f)
VEYR_CONFIG_FLOAT(userRescanPeriod, "USER_RESCAN_PERIOD", -1.0f)
VEYR_CONFIG_FLOAT(positionTrackingCameraFloorOffset, "POSITION_TRACKING_CAMERA_FLOOR_OFFSET", 1.0f)
VEYR_CONFIG_FLOAT(positionTrackingCameraHorizOffset, "POSITION_TRACKING_CAMERA_HORIZ_OFFSET", 0.0f)
VEYR_CONFIG_FLOAT(positiontrackingCameraDepthOffset, "POSITION_TRACKING_CAMERA_DEPTH_OFFSET", 0.0f)
VEYR_CONFIG_BOOL(logApiEntryPoints, "CLIENT_LOG_API_ENTRY_POINTS", false)
VEYR_CONFIG_BOOL(clientIgnoreServerKillSignal, "CLIENT_IGNORE_SERVER_KILL_SIGNAL", false)
VEYR_CONFIG_BOOL(httpEnabled, "HTTP_ENABLED", true)
VEYR_CONFIG_BOOL(httpLogging, "HTTP_LOGGING", true)
VEYR_CONFIG_BOOL(httpDetailedLogging, "HTTP_DETAILED_LOGGING", false)
VEYR_CONFIG_BOOL(httpAllowPlaintext, "HTTP_ALLOW_PLAINTEXT", false)
VEYR_CONFIG_BOOL(frameTimestampFromCamera, "FRAME_TIMESTAMP_FROM_CAMERA", false)
VEYR_CONFIG_BOOL(openglEnableDebugOutput, "OPENGL_ENABLE_DEBUG_OUTPUT", false)
VEYR_CONFIG_BOOL(disableOpenGL, "RENDER_DISABLE_OPENGL", false)
VEYR_CONFIG_BOOL(disableOpenGL_EGL, "RENDER_DISABLE_OPENGL_EGL", false)
VEYR_CONFIG_BOOL(disableOpenGL_GLX, "RENDER_DISABLE_OPENGL_GLX", false)
VEYR_CONFIG_BOOL(disableVulkan, "RENDER_DISABLE_VULKAN", false)
VEYR_CONFIG_BOOL(renderDisableDrm, "RENDER_DISABLE_DRM", false)
VEYR_CONFIG_BOOL(allowTopDown, "ALLOW_TOP_DOWN_BITMAP", true)
VEYR_CONFIG_BOOL(allowVersionsImcompability, "ALLOW_VERSIONS_INCOMPABILITY", false)
VEYR_CONFIG_BOOL(logWriteToStdout, "LOG_WRITE_TO_STDOUT", logWriteToStdoutDefault)
VEYR_CONFIG_BOOL(logServiceAllowRemoteListen, "LOG_SERVICE_ALLOW_REMOTE_LISTEN", false)
VEYR_CONFIG_BOOL(logServiceSystemInfo, "LOG_SERVICE_SYSTEM_INFO", true)
VEYR_CONFIG_BOOL(logServiceWriteFullLogToFile, "LOG_SERVICE_WRITE_FULL_LOG_TO_FILE", true)
VEYR_CONFIG_BOOL(serviceDebugCompanionState, "SERVICE_DEBUG_COMPANION_STATE", false)
VEYR_CONFIG_BOOL(serviceDebugCompositorState, "SERVICE_DEBUG_COMPOSITOR_STATE", false)
VEYR_CONFIG_BOOL(serviceKeepCompanionAlive, "SERVICE_KEEP_COMPANION_ALIVE", true)
VEYR_CONFIG_BOOL(serviceKeepCompositorAlive, "SERVICE_KEEP_COMPOSITOR_ALIVE", true)
VEYR_CONFIG_BOOL(serviceLaunch, "SERVICE_CAN_LAUNCH_COMPOSITOR", true)
VEYR_CONFIG_BOOL(videoDebug, "VIDEO_DEBUG", false)
VEYR_CONFIG_FLOAT(httpNoDataTimeout, "HTTP_NO_DATA_TIMEOUT", 5.0f)
VEYR_CONFIG_FLOAT(httpCompleteTimout, "HTTP_COMPLETE_TIMEOUT", 3600.0f)
VEYR_CONFIG_FLOAT(serviceArbitraryRotationAngle, "SERVICE_ARBITRARY_ROTATION_ANGLE", 0.0f)
VEYR_CONFIG_FLOAT(serviceArbitraryRotationAxisX, "SERVICE_ARBITRARY_ROTATION_AXIS_X", 1.0f)
VEYR_CONFIG_FLOAT(serviceArbitraryRotationAxisY, "SERVICE_ARBITRARY_ROTATION_AXIS_Y", 0.0f)
VEYR_CONFIG_FLOAT(serviceArbitraryRotationAxisZ, "SERVICE_ARBITRARY_ROTATION_AXIS_Z", 0.0f)
VEYR_CONFIG_FLOAT(headOffsetY, "HEAD_OFFSET_Y", 0.15f)
VEYR_CONFIG_FLOAT(headOffsetZ, "HEAD_OFFSET_Z", 0.06f)
VEYR_CONFIG_FLOAT(compositorLDistortionCenterX, "COMPOSITOR_L_DISTORTION_CENTER_X", -0.25f)
VEYR_CONFIG_FLOAT(compositorLDistortionCenterY, "COMPOSITOR_L_DISTORTION_CENTER_Y", 0.0f)
VEYR_CONFIG_FLOAT(compositorLDistortionHeight, "COMPOSITOR_L_DISTORTION_HEIGHT", 1.0f)
VEYR_CONFIG_FLOAT(compositorLDistortionWidth, "COMPOSITOR_L_DISTORTION_WIDTH", 0.5f)
VEYR_CONFIG_FLOAT(compositorRDistortionCenterX, "COMPOSITOR_R_DISTORTION_CENTER_X", 0.25f)
VEYR_CONFIG_FLOAT(compositorRDistortionCenterY, "COMPOSITOR_R_DISTORTION_CENTER_Y", 0.0f)
VEYR_CONFIG_FLOAT(compositorRDistortionHeight, "COMPOSITOR_R_DISTORTION_HEIGHT", 1.0f)
VEYR_CONFIG_FLOAT(compositorRDistortionWidth, "COMPOSITOR_R_DISTORTION_WIDTH", 0.5f)
VEYR_CONFIG_STRING(companionFileName, "COMPANION_FILE_NAME", "veyr-companion")
VEYR_CONFIG_STRING(compositorFileName, "COMPOSITOR_FILE_NAME", "veyr-compositor")
VEYR_CONFIG_STRING(debugtoolFileName, "DEBUG_TOOL_FILE_NAME", "veyr-debug-tool")
VEYR_CONFIG_STRING(displayManufacturerName, "DISPLAY_MANUFACTURER_NAME", "VYR")
VEYR_CONFIG_STRING(veyrTrayFileName, "VEYR_TRAY_FILE_NAME", "")
VEYR_CONFIG_STRING(logListenHost, "LOG_LISTEN_HOST", "127.0.0.1")
VEYR_CONFIG_STRING(logSendHost, "LOG_SEND_HOST", "127.0.0.1")
VEYR_CONFIG_STRING(mirrorClientFileName, "MIRROR_CLIENT_FILE_NAME", "veyr-mirror-client")
VEYR_CONFIG_STRING(runtimeServiceName, "RUNTIME_SERVICE_NAME", "veyr-service")
VEYR_CONFIG_STRING(eyeTrackingCalibrationMethod, "EYE_TRACKING_CALIBRATION_METHOD", "Spiral")
VEYR_CONFIG_STRING(runtimeIPCPort, "RUNTIME_IPC_PORT", "$VEYR$VeyrService")
VEYR_CONFIG_STRING(compositorClientPort, "COMPOSITOR_CLIENT_PORT", "$VEYR$VeyrCompositor")
VEYR_CONFIG_STRING(companionIPCPort, "COMPANION_IPC_PORT", "$VEYR$VeyrCompanion")
VEYR_CONFIG_STRING(analyticsUrlHost, "ANALYTICS_URL_HOST", "analytics.veyr-vr.com")
VEYR_CONFIG_STRING(analyticsUrlPath, "ANALYTICS_URL_PATH", "/event")
VEYR_CONFIG_STRING(positionTrackingCameraIDList, "POSITION_TRACKING_CAMERA_ID_LIST", "3A5C,0003/0BDA,57E8")
VEYR_CONFIG_STRING(shapePredictorL, "SHAPE_PREDICTOR_LEFT", "assets/sp.dat")
VEYR_CONFIG_STRING(shapePredictorR, "SHAPE_PREDICTOR_RIGHT", "-")
VEYR_CONFIG_STRING(shapePredictorGlassL, "SHAPE_PREDICTOR_GLASS_LEFT", "assets/spg.dat")
VEYR_CONFIG_STRING(shapePredictorGlassR, "SHAPE_PREDICTOR_GLASS_RIGHT", "-")
VEYR_CONFIG_STRING(glassDetector, "GLASS_DETECTOR", "assets/gd.json")
VEYR_CONFIG_STRING(languageOverride, "LOC_LANGUAGE_OVERRIDE", "")
VEYR_CONFIG_STRING(assetsFolder, "ASSETS_FOLDER", "assets")
VEYR_CONFIG_STRING(logFileTimeFormat, "LOG_FILE_TIME_FORMAT", "%Y-%m-%d %X")

// Resolved like every other key, but not in the public list: the C interface does not know them.
// On macOS RENDER_DISABLE_METAL is public, and RENDER_DISABLE_VULKAN and RENDER_DISABLE_DRM
// (which its backend selection still reads) are the ones left out: each list says which.
VEYR_CONFIG_BOOL(disableDX11, "RENDER_DISABLE_DX11", false)
VEYR_CONFIG_BOOL(disableMetal, "RENDER_DISABLE_METAL", false)


// One key of the public list: its name, its type, and the default function of that type (the
// other three are null).
struct VEYR_EXPORT ConfigKeyEntry {
    // The bare key name, without the "VEYR_" that the environment variable adds: "LOG_SEND_PORT"
    // here, VEYR_LOG_SEND_PORT in the environment. The entry does not own the characters, so they
    // must live as long as the list; the ConfigKeys constants do, having static storage. As the
    // match is exact, "log_send_port" finds nothing.
    const char* name;
    // Says which of the four function pointers below may be called, and so must be looked at
    // before any of them. For LOG_SEND_PORT it is Int: intDefault is set, and calling boolDefault
    // would go through a null pointer. An entry left zero-initialized equals none of the
    // enumerators, so a switch over the four types needs a path for that case.
    ConfigValueType type;
    // Set only when type is Bool. It is a function and not a stored value because a default can
    // change while the process runs: the one for LOG_WRITE_TO_STDOUT returns what
    // logWriteToStdoutDefault holds at that moment. Call it whenever the default is needed instead
    // of keeping an earlier result.
    bool (*boolDefault)();
    // Set only when type is Int. Its signature is the one Details::getConfigValue<int32_t> takes
    // as its defaultValue argument, so a key found by name at run time can be read with the
    // entry's name and this pointer, without the compile-time Config<Key>. The same holds for the
    // other three types.
    int32_t (*intDefault)();
    // Set only when type is Float. ConfigDefault<Key>::defaultValue is a static member function,
    // so its address fits this plain pointer type and an entry needs no object behind it. Negative
    // results are ordinary defaults, as the -1.0f of USER_RESCAN_PERIOD shows.
    float (*floatDefault)();
    // Set only when type is String. Each call returns a new string by value, which may allocate
    // and so may throw. A caller that needs a char pointer must first keep the result in a
    // variable: the c_str() of the temporary is invalid once the full expression ends.
    std::string (*stringDefault)();
};

// The public list of the platform the library is built for (its length, kPublicConfigKeyCount,
// is declared beside it): in declaration order; names are unique. Searched one by one, by
// exact name.
struct VEYR_EXPORT ConfigKeyList {
    // Points at the first element of an array that the list does not own. Copying a ConfigKeyList
    // copies only this pointer and the count, so all copies show the same entries and the array
    // must outlive them.
    const ConfigKeyEntry* entries;
    // The number of entries in the array. end() and operator[] depend on it without any check, so
    // it must never be larger than the real length; change it together with the array.
    size_t count;

    // With end(), allows a range-based for loop over the list. The iterators are plain pointers to
    // const entries, so walking the list allocates nothing and cannot change it, and standard
    // algorithms such as std::find_if accept them.
    const ConfigKeyEntry* begin() const { return entries; }
    // One past the last entry, so it must not be dereferenced. With 3 entries it is entries + 3
    // and the loop visits indexes 0 to 2. With a count of 0 it equals begin() and the loop body
    // does not run; this holds even when entries is null, as adding 0 to a null pointer is
    // allowed.
    const ConfigKeyEntry* end() const { return entries + count; }
    // The bound for indexes given to operator[]: the valid ones run from 0 to size() - 1. On an
    // empty list that subtraction wraps round to the largest size_t, so compare with i < size()
    // instead.
    size_t size() const { return count; }
    // No range check: i must be less than size(). The parameter is unsigned, so a negative int
    // passed in becomes a huge index and not an error. The reference is to the entry in the shared
    // array and stays valid for as long as that array does, even after this ConfigKeyList object
    // is gone.
    const ConfigKeyEntry& operator[](size_t i) const { return entries[i]; }
};

// The extern matters: a const object at namespace scope is otherwise private to its source file,
// so the file that defines the list must see this declaration for the others to link to it.
// Declaring a key with a VEYR_CONFIG macro does not add it here, because the macros make only the
// name constant and the default. A key that the C interface should find needs its own entry in the
// platform's list as well; without one, Config<Key> still works but a search by name fails, as
// with disableDX11.
extern VEYR_EXPORT const ConfigKeyList publicConfigKeys;

} // namespace Veyr
