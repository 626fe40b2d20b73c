// Pose, status and geometry queries of the headset object: poses and the position-camera
// image from the fetched pose record, hardware and tracking state from a fresh headset-state
// copy, and the eye geometry for rendering from a fresh metrics copy.
#include "client/headset/ClientHeadsetImpl.h"

#include "client/headset/Caught.h"
#include "client/headset/MetricsModule.h"
#include "common/Config.h"
#include "common/EnumText.h"
#include "common/Trace.h"

#include <cstdint>

namespace Veyr {
namespace {

// The room in front of the position camera, read once per process: the standing position is
// measured from the floor, not from the camera.
struct StandingOffsets {
    // Added to the x of the tracked position to give the standing x.
    float horizontal;
    // Added to the slot's standingHeight, not to position.y, to give the standing y.
    float floor;
    float depth;
};

// The static is filled on the first call, and C++ makes that initialisation thread-safe. A
// configuration value changed later in the process has no effect on poses.
const StandingOffsets& standingOffsets()
{
    static const StandingOffsets offsets{
        Config<ConfigKeys::positionTrackingCameraHorizOffset>::value(),
        Config<ConfigKeys::positionTrackingCameraFloorOffset>::value(),
        Config<ConfigKeys::positiontrackingCameraDepthOffset>::value(),
    };
    return offsets;
}

// The checks of the two-pointer geometry queries: API_NullOutPointersOnly when both are null,
// API_OverlappingOutPointers when both are given and their `size`-byte ranges overlap, else
// None.
Veyr_ErrorCode checkOutPointers(const void* left, const void* right, size_t size)
{
    if (!left && !right)
        return Veyr_ErrorCode_API_NullOutPointersOnly;
    if (left && right) {
        // Compared as integers, because the order of pointers into unrelated objects is
        // unspecified in C++.
        const auto a = reinterpret_cast<uintptr_t>(left);
        const auto b = reinterpret_cast<uintptr_t>(right);
        // Half-open ranges: with size 64, a = 1000 and b = 1032 overlap, while b = 1064 only
        // touches the end of a and is accepted. Equal pointers count as overlapping.
        if (a < b + size && b < a + size)
            return Veyr_ErrorCode_API_OverlappingOutPointers;
    }
    return Veyr_ErrorCode_None;
}

// The body of both metrics pairs (raw projection values, eye-to-head matrices): the pointer
// checks, then the two fields of a fresh metrics copy into the pointers given.
template <class Value>
Veyr_ErrorCode metricsPair(ClientHeadsetImpl& headset, const char* prefix, Value* left, Value* right,
                           Value SharedMem::Metrics_1::*leftField, Value SharedMem::Metrics_1::*rightField,
                           void (*traceEnd)())
{
    return caught(prefix, [&] {
        const Veyr_ErrorCode checked = checkOutPointers(left, right, sizeof(Value));
        if (checked != Veyr_ErrorCode_None)
            return checked;
        // One copy serves both eyes. If the fetch copied nothing but its error still passes
        // isUsable, the record holds its defaults: identity eye-to-head matrices and zero
        // projection values.
        const auto metrics = headset.fetchSharedMem<SharedMem::Metrics_1>();
        if (!isUsable(metrics.error))
            return metrics.error;
        if (left)
            *left = metrics.value.*leftField;
        if (right)
            *right = metrics.value.*rightField;
        // Reached only on success; each early return above leaves without the end trace.
        traceEnd();
        return Veyr_ErrorCode_None;
    });
}

// The body of both projection-matrix queries: the pointer checks, planes the matrix formula
// cannot take refused, then the matrices of the given eyes from the raw projection values, whose
// non-zero result is passed back unchanged. Matrices with a NaN or infinite element (planes whose
// product overflows, a frustum of zero width or height as an all-zero record gives) are refused
// as unusable planes are, and nothing is written.
Veyr_ErrorCode projectionMatrices(ClientHeadsetImpl& headset, const char* prefix, float nearPlane, float farPlane,
                                  Veyr_Matrix44* left, Veyr_Matrix44* right, bool leftHanded, void (*traceEnd)())
{
    return caught(prefix, [&] {
        const Veyr_ErrorCode checked = checkOutPointers(left, right, sizeof(Veyr_Matrix44));
        if (checked != Veyr_ErrorCode_None)
            return checked;
        // Tested before anything is fetched, so unusable planes are reported even when there is no
        // metrics region.
        if (!MetricsModule::projectionPlanesUsable(nearPlane, farPlane))
            return Veyr_ErrorCode_API_InvalidArgument;
        // The values of an eye that was not asked for stay zero. Its matrix is still computed
        // below, but is neither checked nor written.
        Veyr_ProjectionParams leftValues{}, rightValues{};
        // checkOutPointers has ensured that at least one pointer is given, and the two locals
        // cannot overlap, so the pointer checks inside this call pass.
        const Veyr_ErrorCode error =
            headset.getRawProjectionValues(left ? &leftValues : nullptr, right ? &rightValues : nullptr);
        if (error != Veyr_ErrorCode_None)
            return error;
        const glm::mat4 leftMatrix =
            MetricsModule::getProjectionMatrix(toProjectionParams(leftValues), nearPlane, farPlane, leftHanded);
        const glm::mat4 rightMatrix =
            MetricsModule::getProjectionMatrix(toProjectionParams(rightValues), nearPlane, farPlane, leftHanded);
        // Both requested matrices are checked before either is written, so a bad right eye cannot
        // leave the caller with only a new left matrix. The null tests matter: the zero values of
        // an eye not asked for would otherwise fail the whole call.
        if ((left && !MetricsModule::elementsFinite(leftMatrix)) ||
            (right && !MetricsModule::elementsFinite(rightMatrix)))
            return Veyr_ErrorCode_API_InvalidArgument;
        if (left)
            *left = toMatrix44(leftMatrix);
        if (right)
            *right = toMatrix44(rightMatrix);
        traceEnd();
        return Veyr_ErrorCode_None;
    });
}

// Status 3 (no fresh data) when the newest data is 500 or more older than `now`.
inline bool isStale(uint64_t now, uint64_t dataTime)
{
    // The first comparison keeps the unsigned subtraction from wrapping: now = 1000 with dataTime
    // = 1200 is not stale, and with dataTime = 500 it is, as the age is exactly 500.
    return now >= dataTime && now - dataTime >= 500;
}

// Eye tracking or position tracking as a status and error pair, from a fetch that did not give
// None.
void statusOfFailedFetch(Veyr_ErrorCode error, int32_t& status, int32_t& statusError)
{
    // Only the default branch passes the error code on; the two expected conditions are told by
    // the status alone, with error 0.
    switch (error) {
    case Veyr_ErrorCode_Connect_NotConnected:
        status = 0;
        statusError = 0;
        break;
    // The heartbeat gives a slot this error when the service answered but named no region for it.
    case Veyr_ErrorCode_Data_NoUpdate:
        status = 3;
        statusError = 0;
        break;
    default:
        status = 5;
        statusError = error;
        break;
    }
}

} // namespace

// Hands poses_ and positionImage_ to fetchInto. getPoseByIndex and getPositionImageData read these
// members and fetch nothing themselves, so their answers are only as new as the last fetch.
Veyr_ErrorCode ClientHeadsetImpl::fetchPoseData(Veyr_FrameTimestamp* timestamp)
{
    return fetchInto(poseCaps, Veyr_ClientCapabilities_PositionImage, poses_, poseRecordLock_, positionImage_,
                     timestamp, [](ClientCapabilityMask) {});
}

Veyr_ErrorCode ClientHeadsetImpl::getPoseByIndex(int index, Veyr_Pose& pose)
{
    Trace::Headset::logGetPoseByIndex();
    // The index goes straight into the slots array below, so this range check must come first. An
    // index outside 0 to 2 gives the same error as a slot that is not tracked.
    if (index < 0 || index > 2)
        return Veyr_ErrorCode_Position_ObjectNotTracked;
    if (!hasCapability(Veyr_ClientCapabilities_OrientationTracking | Veyr_ClientCapabilities_PositionTracking))
        return Veyr_ErrorCode_API_NotRegistered;
    // The error stored with the record, not the result of a new fetch.
    if (!isUsable(poses_.error))
        return poses_.error;
    const SharedMem::Poses_1& record = poses_.value;
    const SharedMem::PoseSlot& slot = record.slots[index];
    // The last refusal: the pose is written only after this point, so on any error the caller's
    // struct keeps its old contents.
    if (slot.tracked == 0)
        return Veyr_ErrorCode_Position_ObjectNotTracked;

    const StandingOffsets& offsets = standingOffsets();
    pose.id = record.frameId;
    pose.timestamp = record.poseTimestamp;
    pose.orientation = slot.orientation;
    pose.angularVelocity = slot.angularVelocity;
    pose.angularAcceleration = slot.angularAcceleration;
    pose.position = slot.position;
    // Only x and z come from the position. The height is standingHeight plus the floor offset: 0.2
    // with an offset of 1.0 gives y = 1.2, whatever position.y holds.
    pose.standingPosition = {slot.position.x + offsets.horizontal, slot.standingHeight + offsets.floor,
                             slot.position.z + offsets.depth};
    pose.velocity = slot.velocity;
    pose.acceleration = slot.acceleration;
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode ClientHeadsetImpl::getHMDPose(Veyr_Pose& pose)
{
    Trace::Headset::logGetHmdPose();
    // Slot 0 holds the headset's own pose.
    return caught("Unable to get hmd pose: ", [&] { return getPoseByIndex(0, pose); });
}

Veyr_ErrorCode ClientHeadsetImpl::getPositionImageData(Veyr_BitmapImage& image)
{
    if (!hasCapability(Veyr_ClientCapabilities_PositionImage))
        return Veyr_ErrorCode_API_NotRegistered;
    return describeImage(positionImage_, image);
}

Veyr_ErrorCode ClientHeadsetImpl::isHardwareConnected(bool& connected)
{
    Trace::Headset::logIsHardwareConnected();
    const auto state = fetchSharedMem<SharedMem::HeadsetState_2>();
    if (!isUsable(state.error))
        return state.error;
    // A firmware version of 0 stands for no headset. A fetch that copied nothing leaves a zeroed
    // record, which therefore also reads as not connected.
    connected = state.value.firmwareVersion != 0;
    return state.error;
}

Veyr_ErrorCode ClientHeadsetImpl::isHardwareReady(bool& ready)
{
    Trace::Headset::logIsHardwareReady();
    const auto fetched = fetchSharedMem<SharedMem::HeadsetState_2>();
    if (!isUsable(fetched.error))
        return fetched.error;
    const SharedMem::HeadsetState_2& s = fetched.value;
    // The set is copied and the lock released at the end of this statement. The heartbeat thread
    // holds the same lock while it sends a beat, so this call can wait for a beat in progress.
    // Passive capabilities are not considered.
    const HeadsetCapabilities active = heartbeatData_->heartbeatInfo.lock()->activeCapabilities;

    using C = HeadsetCapability;
    // PupilShape (22) lies outside the run of eye capabilities, behind the two internal ones (20
    // and 21), so it is tested on its own.
    bool needsEyeTracking = active.contains(C::PupilShape);
    // Covers the values 9 to 19 and so depends on the numbering of the enumeration. EyeImage (8)
    // is left out on purpose of the range: below it asks only for eyeTrackingAvailable, not for
    // ready eye-tracking hardware.
    for (auto c = static_cast<uint64_t>(C::EyeTracking); c <= static_cast<uint64_t>(C::PupilRadius); ++c)
        needsEyeTracking = needsEyeTracking || active.contains(static_cast<C>(c));

    // A missing device counts only against a client registered for it: one with Orientation alone
    // is not held back by an absent position camera. With no capabilities active, the answer rests
    // on hardwareReady alone.
    const bool problem = (needsEyeTracking && (!s.eyeTrackingAvailable || !s.eyeTrackingHardwareReady)) ||
                         (active.contains(C::EyeImage) && !s.eyeTrackingAvailable) ||
                         (active.contains(C::Orientation) && !s.orientationAvailable) ||
                         (active.contains(C::Position) && (!s.positionCameraAvailable || !s.positionTrackingHardwareReady)) ||
                         (active.contains(C::PositionImage) && !s.positionCameraAvailable);
    ready = !problem && s.hardwareReady != 0;
    return fetched.error;
}

Veyr_ErrorCode ClientHeadsetImpl::isMotionReady(bool& ready)
{
    Trace::Headset::logIsMotionReady();
    const auto fetched = fetchSharedMem<SharedMem::HeadsetState_2>();
    if (!isUsable(fetched.error))
        return fetched.error;
    ready = fetched.value.orientationAvailable != 0 && fetched.value.motionReady != 0;
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode ClientHeadsetImpl::isEyeTrackingEnabled(bool& enabled)
{
    Trace::Headset::logIsEyeTrackingEnabled();
    const auto fetched = fetchSharedMem<SharedMem::HeadsetState_2>();
    if (!isUsable(fetched.error))
        return fetched.error;
    // A bitwise and, so the two fields must share a set bit: 1 and 3 give true, 1 and 2 give
    // false.
    enabled = (fetched.value.eyeTrackingAvailable & fetched.value.eyeTrackingEnabled) != 0;
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode ClientHeadsetImpl::isEyeTrackingReady(bool& ready)
{
    Trace::Headset::logIsEyeTrackingReady();
    // Unlike isEyeTrackingEnabled, this query refuses a client that has not registered for eye
    // tracking, and does so before fetching.
    if (!hasCapability(Veyr_ClientCapabilities_EyeTracking))
        return Veyr_ErrorCode_API_NotRegistered;
    const auto fetched = fetchSharedMem<SharedMem::HeadsetState_2>();
    if (!isUsable(fetched.error))
        return fetched.error;
    const SharedMem::HeadsetState_2& s = fetched.value;
    // Unsigned: a last frame time ahead of the clock gives a huge difference, so not ready.
    ready = s.eyeTrackingAvailable && s.eyeTrackingEnabled && s.eyeTrackingReady &&
            s.currentTime - s.lastEyeFrameTime < 500;
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode ClientHeadsetImpl::isPositionReady(bool& ready)
{
    Trace::Headset::logIsPositionReady();
    const auto fetched = fetchSharedMem<SharedMem::HeadsetState_2>();
    if (!isUsable(fetched.error))
        return fetched.error;
    const SharedMem::HeadsetState_2& s = fetched.value;
    // Both times come from the same record, so the age is measured on the service's clock and not
    // on this process's: 1000 - 501 = 499 is ready, 1000 - 500 = 500 is not.
    ready = s.positionCameraAvailable && s.positionTrackingHardwareReady && s.positionReady &&
            s.currentTime - s.lastPositionTime < 500;
    return Veyr_ErrorCode_None;
}

bool ClientHeadsetImpl::isEyeTrackingReceivingImages()
{
    const auto fetched = fetchSharedMem<SharedMem::HeadsetState_2>();
    // The value may be read before the error is tested, because a failed fetch returns a zeroed
    // record. With no error to return, failure reads as false. Only the lowest bit of
    // eyeTrackingEnabled counts here.
    return fetched.value.eyeTrackingAvailable != 0 && isUsable(fetched.error) &&
           (fetched.value.eyeTrackingEnabled & 1) != 0;
}

Veyr_ErrorCode ClientHeadsetImpl::getSystemHealth(SystemHealth& health)
{
    return caught("Unable to get system health: ", [&] {
        // Built in a local and assigned once complete, so an exception on the way leaves the
        // caller's struct untouched.
        SystemHealth h;
        const auto fetched = fetchSharedMem<SharedMem::HeadsetState_2>();
        // A failed state fetch is itself a health result: it goes into the headset fields as
        // status 5 with its code, and the call still returns None. Nothing else is queried, since
        // the ages below need currentTime from this record.
        if (!isUsable(fetched.error)) {
            h.headsetStatus = 5;
            h.headsetError = fetched.error;
            health = h;
            return Veyr_ErrorCode_None;
        }
        const SharedMem::HeadsetState_2& s = fetched.value;
        // Old firmware outranks the orientation flag: it gives 5 even when orientation is
        // available. Otherwise the status is 1 with orientation and 4 without.
        h.headsetStatus = s.firmwareTooOld ? 5 : (s.orientationAvailable ? 1 : 4);
        h.headsetError = s.firmwareTooOld ? Veyr_ErrorCode_Hardware_WrongFirmwareVersion : Veyr_ErrorCode_None;
        h.positionHardwareStatus = s.positionTrackingHardwareReady ? 1 : 4;
        h.eyeTrackingHardwareStatus = s.eyeTrackingHardwareReady ? 1 : 4;

        // Scratch copies: the application's caches keep the frame it last fetched.
        SharedMem::ETResults_2 eye;
        // This overload writes the record only when it returns None, so eye.timestamp may be read
        // only in that branch.
        const Veyr_ErrorCode eyeError = fetchSharedMem(eye);
        if (eyeError == Veyr_ErrorCode_None) {
            // Age is tested before readiness: at currentTime 2000, a timestamp of 1400 gives 3
            // even if eyeTrackingReady is set, while 1800 gives 1 or 2 by that flag.
            h.eyeTrackingStatus = isStale(s.currentTime, eye.timestamp) ? 3 : (s.eyeTrackingReady ? 1 : 2);
            h.eyeTrackingError = 0;
        } else {
            statusOfFailedFetch(eyeError, h.eyeTrackingStatus, h.eyeTrackingError);
        }

        SharedMem::Poses_1 poses;
        const Veyr_ErrorCode posesError = fetchSharedMem(poses);
        if (posesError == Veyr_ErrorCode_None) {
            // The age is taken from the state record's lastPositionTime; the poses copy is used
            // only for the error of its fetch.
            h.positionStatus = isStale(s.currentTime, s.lastPositionTime) ? 3 : 1;
            h.positionError = 0;
        } else {
            statusOfFailedFetch(posesError, h.positionStatus, h.positionError);
        }
        health = h;
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode ClientHeadsetImpl::getRenderIOD(float& iod)
{
    Trace::Headset::logGetIOD();
    return caught("Unable to get IOD: ", [&] {
        // The default record has an identity matrix here, so a usable error without a copy gives
        // an IOD of 0. With data, an element of 0.032 gives 0.064.
        const auto metrics = fetchSharedMem<SharedMem::Metrics_1>();
        if (!isUsable(metrics.error))
            return metrics.error;
        // Element 12, the x translation of the right eye, is half the render IOD.
        iod = 2.0f * metrics.value.rightEyeToHead.mat[3][0];
        Trace::Headset::logGetIOD_End();
        return Veyr_ErrorCode_None;
    });
}

// projectionMatrices also calls this, so a projection-matrix query writes these trace events
// inside its own.
Veyr_ErrorCode ClientHeadsetImpl::getRawProjectionValues(Veyr_ProjectionParams* left, Veyr_ProjectionParams* right)
{
    Trace::Headset::logGetRawProjectionValues();
    return metricsPair(*this, "GetRawProjectionValues: ", left, right, &SharedMem::Metrics_1::leftProjection,
                       &SharedMem::Metrics_1::rightProjection, Trace::Headset::logGetRawProjectionValues_End);
}

// Either pointer may be null to ask for one eye only; the overlap check then does not apply.
Veyr_ErrorCode ClientHeadsetImpl::getEyeToHeadMatrices(Veyr_Matrix44* left, Veyr_Matrix44* right)
{
    Trace::Headset::logGetEyeToHeadMatrices();
    return metricsPair(*this, "GetEyeToHeadMatrices: ", left, right, &SharedMem::Metrics_1::leftEyeToHead,
                       &SharedMem::Metrics_1::rightEyeToHead, Trace::Headset::logGetEyeToHeadMatrices_End);
}

Veyr_ErrorCode ClientHeadsetImpl::getProjectionMatricesLH(float nearPlane, float farPlane, Veyr_Matrix44* left,
                                                          Veyr_Matrix44* right)
{
    Trace::Headset::logGetProjectionMatricesLH();
    // The flag before the trace function is leftHanded, the only difference in the computation
    // between this query and the RH one.
    return projectionMatrices(*this, "GetProjectionMatricesLH: ", nearPlane, farPlane, left, right, true,
                              Trace::Headset::logGetProjectionMatricesLH_End);
}

Veyr_ErrorCode ClientHeadsetImpl::getProjectionMatricesRH(float nearPlane, float farPlane, Veyr_Matrix44* left,
                                                          Veyr_Matrix44* right)
{
    Trace::Headset::logGetProjectionMatricesRH();
    return projectionMatrices(*this, "GetProjectionMatricesRH: ", nearPlane, farPlane, left, right, false,
                              Trace::Headset::logGetProjectionMatricesRH_End);
}

} // namespace Veyr
