// Record contents of the simulated headset. Distances inside the eye record are stored at
// 1000 times their value in metres, as the service format has them.
#include "SimPlayback.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace VeyrSim {

using namespace Veyr::SharedMem;

namespace {

// Computes what the simulated records hold from the play, the playback seconds, the frame counter
// and the clock. Nothing is kept between calls, so equal arguments give equal values. gazeYaw and
// headYaw turn time into angles, which the eye and pose fillers turn into vectors and a
// quaternion; both camera images come from one template. Each filler writes into a record the
// caller owns and leaves fields it does not assign as they were. Locking and copying to shared
// memory are left to the caller.
constexpr double kPi = 3.14159265358979323846;

// The pose record's slot of the headset; the others hold tracked objects.
constexpr size_t headsetSlot = 0;

// Radians, swinging 0.4 to either side once in 4 seconds: 0.4 at 1 s, 0 at 2 s, -0.4 at 3 s.
double gazeYaw(Play play, double seconds)
{
    return play == Play::GazeSweep ? 0.4 * std::sin(2 * kPi * seconds / 4.0) : 0.0;
}

// Radians, 0.3 to either side in 10 seconds. fillPoses holds the derivative of this formula, so
// amplitude and period must change in both places.
double headYaw(Play play, double seconds)
{
    return play == Play::GazeSweep ? 0.3 * std::sin(2 * kPi * seconds / 10.0) : 0.0;
}

void fillEye(EyeBlock& e, float yaw, float side)
{
    e.gazeVector = {std::sin(yaw), 0.0f, std::cos(yaw)};
    // The gaze meets the plane at distance 1 at x = tan(yaw); dividing by the frustum edge scales
    // that to -1..1. The widest yaw, 0.4, gives about 0.42.
    e.gazeScreenPosition = {std::tan(yaw) / simFrustumEdge, 0.0f};
    e.shapePointCount = 12;
    // Twelve points 30 degrees apart on an ellipse around (0.5, 0.5): i = 0 gives (0.8, 0.5), i =
    // 3 gives (0.5, 0.65).
    for (int i = 0; i < 12; ++i) {
        const double a = 2 * kPi * i / 12;
        e.shapePoints[i] = {static_cast<float>(0.5 + 0.3 * std::cos(a)), static_cast<float>(0.5 + 0.15 * std::sin(a))};
    }
    e.pupilShape = {{0.5f + 0.2f * std::sin(yaw), 0.5f}, {0.08f, 0.07f}, 0.0f};
    e.irisRadius = 6.0f;
    e.eyeballRadius = 12.0f;
    e.pupilRadius = 2.0f;
    e.torsion = 0.01f * side;
    e.eyeState = EyeState::EyeOpened;
}

} // namespace

std::optional<Play> parsePlay(const std::string& name)
{
    if (name == "gaze-sweep")
        return Play::GazeSweep;
    if (name == "still")
        return Play::Still;
    return std::nullopt;
}

// Any value but GazeSweep reads as "still", so a new play needs a case here as well as in
// parsePlay.
const char* playName(Play play)
{
    return play == Play::GazeSweep ? "gaze-sweep" : "still";
}

void fillHeadsetState(HeadsetState_2& r, uint64_t nowMs)
{
    r.currentTime = nowMs;
    r.eyeTrackingAvailable = 1;
    r.eyeTrackingHardwareReady = 1;
    r.positionCameraAvailable = 1;
    r.positionTrackingHardwareReady = 1;
    r.orientationAvailable = 1;
    r.hardwareReady = 1;
    r.firmwareVersion = 45;
    r.firmwareTooOld = 0;
    r.eyeTrackingEnabled = 1;
    r.eyeTrackingReady = 1;
    r.lastEyeFrameTime = nowMs;
    r.motionReady = 1;
    r.positionReady = 1;
    r.lastPositionTime = nowMs;
}

void fillEyeTracking(ETResults_2& r, Play play, double seconds, uint64_t frame, uint64_t nowMs,
    const CalibrationView& calibration)
{
    // One yaw feeds both eyes and the combined ray, so the three directions agree in every frame.
    const float yaw = static_cast<float>(gazeYaw(play, seconds));
    r.frameId = frame;
    r.timestamp = nowMs;
    r.isCalibrating = calibration.calibrating;
    r.isCalibrated = calibration.calibrated;
    r.calibrationState = calibration.state;
    fillEye(r.left, yaw, -1.0f);
    fillEye(r.right, yaw, 1.0f);
    r.gazeRay = {{0.0f, 0.0f, 0.0f}, {std::sin(yaw), 0.0f, std::cos(yaw)}};
    r.gazeDepth = 1.5f;
    r.attention = 1;
    r.iod = 63.0f;
    r.ipd = 62.0f;
    // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so this writes the identity.
    for (int i = 0; i < 16; ++i)
        r.eyesPosition[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    r.eyesPosition[12] = -simHalfIod;
    r.hmdAdjustmentGuiState = 0;
    r.userPresent = 1;
    r.calibratedForGlasses = 0;
}

void fillPoses(Poses_1& r, Play play, double seconds, uint64_t frame, uint64_t nowMs)
{
    const double yaw = headYaw(play, seconds);
    // The time derivative of headYaw, in radians per second: about 0.19 at 0 s, and 0 at 2.5 s,
    // where the head turns back.
    const double yawRate = play == Play::GazeSweep ? 0.3 * (2 * kPi / 10.0) * std::cos(2 * kPi * seconds / 10.0) : 0.0;
    r.frameId = frame;
    r.timestamp = nowMs;
    r.poseTimestamp = nowMs;
    PoseSlot& head = r.slots[headsetSlot];
    // A rotation about y takes the half angle: yaw 0 gives (0, 0, 0, 1), yaw 0.3 about (0, 0.149,
    // 0, 0.989).
    head.orientation = {0.0f, static_cast<float>(std::sin(yaw / 2)), 0.0f, static_cast<float>(std::cos(yaw / 2))};
    head.position = {0.0f, 1.6f, 0.0f};
    head.velocity = {};
    head.acceleration = {};
    head.angularVelocity = {0.0f, static_cast<float>(yawRate), 0.0f};
    head.angularAcceleration = {};
    head.tracked = 1;
    head.standingHeight = 0.6f;
    // The other tracked objects are not there.
    for (size_t slot = headsetSlot + 1; slot < std::size(r.slots); ++slot)
        r.slots[slot].tracked = 0;
}

void fillMetrics(Metrics_1& r)
{
    const Veyr_ProjectionParams frustum{-simFrustumEdge, simFrustumEdge, simFrustumEdge, -simFrustumEdge};
    r.leftProjection = frustum;
    r.rightProjection = frustum;
    std::memset(&r.leftEyeToHead, 0, sizeof r.leftEyeToHead);
    std::memset(&r.rightEyeToHead, 0, sizeof r.rightEyeToHead);
    for (int i = 0; i < 4; ++i) {
        r.leftEyeToHead.mat[i][i] = 1.0f;
        r.rightEyeToHead.mat[i][i] = 1.0f;
    }
    // Element 12 is the x translation.
    r.leftEyeToHead.mat[3][0] = -simHalfIod;
    r.rightEyeToHead.mat[3][0] = simHalfIod;
}

namespace {

template <class Image>
void fillImage(Image& r, uint64_t frame, uint64_t nowMs, uint32_t width, uint32_t height)
{
    r.timestamp = nowMs;
    r.error = Veyr_ErrorCode_None;
    r.frameNumber = frame;
    // One byte per pixel with no row padding, so 640 by 240 gives 153600. The pixel array must
    // hold that many; nothing here checks it.
    r.length = width * height;
    // Each pixel is the low byte of x + y + frame: 10 + 20 + 300 = 330 is stored as 74. The
    // picture therefore repeats every 256 frames, which floodLoop relies on.
    for (uint32_t y = 0; y < height; ++y) {
        unsigned char* row = r.pixels + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x)
            row[x] = static_cast<unsigned char>(x + y + frame);
    }
}

} // namespace

void fillEyeImage(EyeImage& r, uint64_t frame, uint64_t nowMs)
{
    r.eye = 0;
    fillImage(r, frame, nowMs, 640, 240);
}

void fillPositionImage(PositionImage& r, uint64_t frame, uint64_t nowMs)
{
    r.cameraId = 0;
    fillImage(r, frame, nowMs, 640, 480);
}

} // namespace VeyrSim
