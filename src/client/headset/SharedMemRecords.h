// Byte layouts of the records that the runtime service publishes in its shared-memory regions,
// one region per DataType. The service is the only writer; the client copies records out.
#pragma once

#include <VeyrClient.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Veyr::SharedMem {

// State of one eye in the eye-tracking record; the service may store any byte here.
enum class EyeState : uint8_t {
    EyeNotDetected = 0,
    EyeOpened = 1,
    EyeClosed = 2,
};

// Every offset below is part of the shared-memory format. The reserved arrays are bytes the
// service owns: the client neither reads nor writes them, and the static_asserts after each
// record keep every field where the service puts it.

// Region of DataType HeadsetState.
struct HeadsetState_2 {
    uint8_t reserved0[8];
    // The service's clock; every time field of the records uses it. A difference below 500
    // counts as fresh.
    uint64_t currentTime;
    uint8_t reserved1[21];
    uint8_t eyeTrackingAvailable;
    uint8_t eyeTrackingHardwareReady;
    uint8_t positionCameraAvailable;
    uint8_t positionTrackingHardwareReady;
    uint8_t orientationAvailable;
    uint8_t hardwareReady;
    uint8_t reserved2[1];
    int32_t firmwareVersion; // 0 when no headset is connected
    uint8_t reserved3[4];
    uint8_t firmwareTooOld;
    uint8_t reserved4[43];
    uint8_t eyeTrackingEnabled;
    uint8_t reserved5[1];
    uint8_t eyeTrackingReady;
    uint8_t reserved6[5];
    uint64_t lastEyeFrameTime;
    uint8_t reserved7[16];
    uint8_t motionReady;
    uint8_t positionReady;
    uint8_t reserved8[6];
    uint64_t lastPositionTime;
    uint8_t reserved9[40];
};

// One eye's part of the eye-tracking record. Each value is followed by its own error word.
struct EyeBlock {
    Veyr_Vec3 gazeVector;
    Veyr_ErrorCode gazeVectorError;
    Veyr_Vec2 gazeScreenPosition;
    Veyr_ErrorCode gazeScreenPositionError;
    uint32_t shapePointCount; // only 12 is usable
    Veyr_Vec2 shapePoints[64];
    Veyr_ErrorCode shapeError;
    Veyr_PupilShape pupilShape;
    Veyr_ErrorCode pupilShapeError;
    float irisRadius; // 1000 times the reported value
    Veyr_ErrorCode irisRadiusError;
    float eyeballRadius; // 1000 times the reported value
    Veyr_ErrorCode eyeballRadiusError;
    float pupilRadius; // 1000 times the reported value
    Veyr_ErrorCode pupilRadiusError;
    float torsion;
    Veyr_ErrorCode torsionError;
    EyeState eyeState;
    uint8_t padding0[3];
    Veyr_ErrorCode eyeStateError;
    uint8_t reserved0[412];
};

// Region of DataType ETResults.
struct ETResults_2 {
    uint64_t frameId;
    uint64_t timestamp; // same clock as HeadsetState_2::currentTime
    uint8_t isCalibrating;
    uint8_t isCalibrated;
    uint8_t calibrationState; // a Veyr_CalibrationState value
    uint8_t reserved0[1];
    EyeBlock left;
    EyeBlock right;
    uint8_t reserved1[8];
    Veyr_Ray gazeRay;
    Veyr_ErrorCode gazeRayError;
    float gazeDepth;
    Veyr_ErrorCode gazeDepthError;
    uint8_t attention; // non-zero: attending, not shifting attention
    uint8_t padding0[3];
    Veyr_ErrorCode attentionError;
    float iod; // 1000 times the reported value
    Veyr_ErrorCode iodError;
    float ipd; // 1000 times the reported value
    Veyr_ErrorCode ipdError;
    float eyesPosition[16];
    Veyr_ErrorCode eyesPositionError;
    uint8_t hmdAdjustmentGuiState; // 2: the headset-adjustment guide timed out
    uint8_t padding1[3];
    Veyr_ErrorCode hmdAdjustmentGuiStateError;
    uint8_t userPresent;
    uint8_t padding2[3];
    Veyr_ErrorCode userPresentError;
    uint8_t calibratedForGlasses;
    uint8_t padding3[3];
    Veyr_ErrorCode calibratedForGlassesError;
    uint8_t reserved2[1868];
};

// One tracked object in the pose record: slot 0 is the headset.
struct PoseSlot {
    Veyr_Quaternion orientation;
    uint8_t reserved0[64];
    Veyr_Vec3 position;
    uint8_t reserved1[48];
    Veyr_Vec3 velocity;
    Veyr_Vec3 acceleration;
    Veyr_Vec3 angularVelocity;
    Veyr_Vec3 angularAcceleration;
    uint8_t reserved2[1];
    uint8_t tracked; // non-zero: the slot holds a tracked pose
    uint8_t reserved3[22];
    float standingHeight;
    uint8_t reserved4[16];
};

// Region of DataType Poses.
struct Poses_1 {
    uint8_t reserved0[8];
    uint64_t frameId; // also the id of every pose taken from the record
    uint64_t timestamp;
    uint8_t reserved1[24];
    uint64_t poseTimestamp; // the timestamp of every pose taken from the record
    uint8_t reserved2[28];
    PoseSlot slots[3];
    uint8_t padding0[4]; // not copied
};

// Region of DataType Metrics.
struct Metrics_1 {
    uint8_t reserved0[12];
    Veyr_ProjectionParams leftProjection;
    Veyr_ProjectionParams rightProjection;
    Veyr_Matrix44 leftEyeToHead;
    Veyr_Matrix44 rightEyeToHead; // element 12 is half the render IOD
    uint8_t reserved1[340];
};

// The bytes of a record that the client copies out of its region; the rest is padding.
inline constexpr size_t posesCopiedSize = 780;
inline constexpr size_t metricsCopiedSize = 508;

// Region of DataType EyeImage. The service writes trailingCheck last, equal to timestamp, so
// a copy whose two words agree holds a complete image.
struct EyeImage {
    uint64_t timestamp;
    Veyr_ErrorCode error;
    uint8_t eye;
    uint8_t reserved0[3];
    uint64_t frameNumber;
    uint32_t length; // valid bytes in pixels
    uint8_t pixels[460900];
    uint64_t trailingCheck;
};

// Region of DataType PositionImage; laid out like EyeImage with a larger picture.
struct PositionImage {
    uint64_t timestamp;
    Veyr_ErrorCode error;
    uint8_t cameraId;
    uint8_t reserved0[3];
    uint64_t frameNumber;
    uint32_t length; // valid bytes in pixels
    uint8_t pixels[921700];
    uint64_t trailingCheck;
};

#define VEYR_RECORD_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "::" #field)

static_assert(sizeof(Veyr_ErrorCode) == 4 && sizeof(EyeState) == 1);

VEYR_RECORD_AT(HeadsetState_2, currentTime, 8);
VEYR_RECORD_AT(HeadsetState_2, eyeTrackingAvailable, 37);
VEYR_RECORD_AT(HeadsetState_2, eyeTrackingHardwareReady, 38);
VEYR_RECORD_AT(HeadsetState_2, positionCameraAvailable, 39);
VEYR_RECORD_AT(HeadsetState_2, positionTrackingHardwareReady, 40);
VEYR_RECORD_AT(HeadsetState_2, orientationAvailable, 41);
VEYR_RECORD_AT(HeadsetState_2, hardwareReady, 42);
VEYR_RECORD_AT(HeadsetState_2, firmwareVersion, 44);
VEYR_RECORD_AT(HeadsetState_2, firmwareTooOld, 52);
VEYR_RECORD_AT(HeadsetState_2, eyeTrackingEnabled, 96);
VEYR_RECORD_AT(HeadsetState_2, eyeTrackingReady, 98);
VEYR_RECORD_AT(HeadsetState_2, lastEyeFrameTime, 104);
VEYR_RECORD_AT(HeadsetState_2, motionReady, 128);
VEYR_RECORD_AT(HeadsetState_2, positionReady, 129);
VEYR_RECORD_AT(HeadsetState_2, lastPositionTime, 136);
static_assert(sizeof(HeadsetState_2) == 184);

VEYR_RECORD_AT(EyeBlock, gazeVector, 0);
VEYR_RECORD_AT(EyeBlock, gazeVectorError, 12);
VEYR_RECORD_AT(EyeBlock, gazeScreenPosition, 16);
VEYR_RECORD_AT(EyeBlock, gazeScreenPositionError, 24);
VEYR_RECORD_AT(EyeBlock, shapePointCount, 28);
VEYR_RECORD_AT(EyeBlock, shapePoints, 32);
VEYR_RECORD_AT(EyeBlock, shapeError, 544);
VEYR_RECORD_AT(EyeBlock, pupilShape, 548);
VEYR_RECORD_AT(EyeBlock, pupilShapeError, 568);
VEYR_RECORD_AT(EyeBlock, irisRadius, 572);
VEYR_RECORD_AT(EyeBlock, irisRadiusError, 576);
VEYR_RECORD_AT(EyeBlock, eyeballRadius, 580);
VEYR_RECORD_AT(EyeBlock, eyeballRadiusError, 584);
VEYR_RECORD_AT(EyeBlock, pupilRadius, 588);
VEYR_RECORD_AT(EyeBlock, pupilRadiusError, 592);
VEYR_RECORD_AT(EyeBlock, torsion, 596);
VEYR_RECORD_AT(EyeBlock, torsionError, 600);
VEYR_RECORD_AT(EyeBlock, eyeState, 604);
VEYR_RECORD_AT(EyeBlock, eyeStateError, 608);
static_assert(sizeof(Veyr_PupilShape) == 20);
static_assert(sizeof(EyeBlock) == 1024);

VEYR_RECORD_AT(ETResults_2, frameId, 0);
VEYR_RECORD_AT(ETResults_2, timestamp, 8);
VEYR_RECORD_AT(ETResults_2, isCalibrating, 16);
VEYR_RECORD_AT(ETResults_2, isCalibrated, 17);
VEYR_RECORD_AT(ETResults_2, calibrationState, 18);
VEYR_RECORD_AT(ETResults_2, left, 20);
VEYR_RECORD_AT(ETResults_2, right, 1044);
VEYR_RECORD_AT(ETResults_2, gazeRay, 2076);
VEYR_RECORD_AT(ETResults_2, gazeRayError, 2100);
VEYR_RECORD_AT(ETResults_2, gazeDepth, 2104);
VEYR_RECORD_AT(ETResults_2, gazeDepthError, 2108);
VEYR_RECORD_AT(ETResults_2, attention, 2112);
VEYR_RECORD_AT(ETResults_2, attentionError, 2116);
VEYR_RECORD_AT(ETResults_2, iod, 2120);
VEYR_RECORD_AT(ETResults_2, iodError, 2124);
VEYR_RECORD_AT(ETResults_2, ipd, 2128);
VEYR_RECORD_AT(ETResults_2, ipdError, 2132);
VEYR_RECORD_AT(ETResults_2, eyesPosition, 2136);
VEYR_RECORD_AT(ETResults_2, eyesPositionError, 2200);
VEYR_RECORD_AT(ETResults_2, hmdAdjustmentGuiState, 2204);
VEYR_RECORD_AT(ETResults_2, hmdAdjustmentGuiStateError, 2208);
VEYR_RECORD_AT(ETResults_2, userPresent, 2212);
VEYR_RECORD_AT(ETResults_2, userPresentError, 2216);
VEYR_RECORD_AT(ETResults_2, calibratedForGlasses, 2220);
VEYR_RECORD_AT(ETResults_2, calibratedForGlassesError, 2224);
VEYR_RECORD_AT(ETResults_2, reserved2, 2228);
static_assert(sizeof(ETResults_2) == 4096);

VEYR_RECORD_AT(PoseSlot, orientation, 0);
VEYR_RECORD_AT(PoseSlot, position, 80);
VEYR_RECORD_AT(PoseSlot, velocity, 140);
VEYR_RECORD_AT(PoseSlot, acceleration, 152);
VEYR_RECORD_AT(PoseSlot, angularVelocity, 164);
VEYR_RECORD_AT(PoseSlot, angularAcceleration, 176);
VEYR_RECORD_AT(PoseSlot, tracked, 189);
VEYR_RECORD_AT(PoseSlot, standingHeight, 212);
static_assert(sizeof(PoseSlot) == 232);

VEYR_RECORD_AT(Poses_1, frameId, 8);
VEYR_RECORD_AT(Poses_1, timestamp, 16);
VEYR_RECORD_AT(Poses_1, poseTimestamp, 48);
VEYR_RECORD_AT(Poses_1, slots, 84);
VEYR_RECORD_AT(Poses_1, padding0, posesCopiedSize);
static_assert(sizeof(Poses_1) == 784);

VEYR_RECORD_AT(Metrics_1, leftProjection, 12);
VEYR_RECORD_AT(Metrics_1, rightProjection, 28);
VEYR_RECORD_AT(Metrics_1, leftEyeToHead, 44);
VEYR_RECORD_AT(Metrics_1, rightEyeToHead, 108);
VEYR_RECORD_AT(Metrics_1, reserved1, 172);
static_assert(sizeof(Metrics_1) == 512 && metricsCopiedSize <= sizeof(Metrics_1));

VEYR_RECORD_AT(EyeImage, timestamp, 0);
VEYR_RECORD_AT(EyeImage, error, 8);
VEYR_RECORD_AT(EyeImage, eye, 12);
VEYR_RECORD_AT(EyeImage, frameNumber, 16);
VEYR_RECORD_AT(EyeImage, length, 24);
VEYR_RECORD_AT(EyeImage, pixels, 28);
VEYR_RECORD_AT(EyeImage, trailingCheck, 460928);
static_assert(sizeof(EyeImage) == 460936);

VEYR_RECORD_AT(PositionImage, timestamp, 0);
VEYR_RECORD_AT(PositionImage, error, 8);
VEYR_RECORD_AT(PositionImage, cameraId, 12);
VEYR_RECORD_AT(PositionImage, frameNumber, 16);
VEYR_RECORD_AT(PositionImage, length, 24);
VEYR_RECORD_AT(PositionImage, pixels, 28);
VEYR_RECORD_AT(PositionImage, trailingCheck, 921728);
static_assert(sizeof(PositionImage) == 921736);

#undef VEYR_RECORD_AT

// Records are copied with one block move; nothing in them may need construction.
static_assert(std::is_trivially_copyable_v<HeadsetState_2> && std::is_standard_layout_v<HeadsetState_2>);
static_assert(std::is_trivially_copyable_v<ETResults_2> && std::is_standard_layout_v<ETResults_2>);
static_assert(std::is_trivially_copyable_v<Poses_1> && std::is_standard_layout_v<Poses_1>);
static_assert(std::is_trivially_copyable_v<Metrics_1> && std::is_standard_layout_v<Metrics_1>);
static_assert(std::is_trivially_copyable_v<EyeImage> && std::is_standard_layout_v<EyeImage>);
static_assert(std::is_trivially_copyable_v<PositionImage> && std::is_standard_layout_v<PositionImage>);

} // namespace Veyr::SharedMem
