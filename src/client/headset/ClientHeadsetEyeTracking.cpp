// Eye-tracking queries of the headset object: the fetch that copies the service's eye record
// (and the eye image and gazed object) into the object, the getters that answer from that
// copy, the eye-frame wait, and the gazed-object registry.
#include "client/headset/ClientHeadsetImpl.h"

#include "client/gaze/GazeCastPolicy.h"
#include "common/DoOnce.h"
#include "common/Log.h"
#include "common/Paths.h"
#include "common/ThrowStream.h"

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <ctime>

namespace Veyr {
namespace {

// 0 selects the left eye; every other value the right one.
inline const SharedMem::EyeBlock& eyeBlock(const SharedMem::ETResults_2& record, Veyr_Eye eye)
{
    return eye == Veyr_Eye_Left ? record.left : record.right;
}

} // namespace

// Common gate for the getters that answer from the eye record: the capability is checked first,
// then whether the last fetch left a usable record. error is written only together with a null
// result, so callers leave it uninitialised and may read it only after finding the pointer null.
const SharedMem::ETResults_2* ClientHeadsetImpl::eyeRecordFor(ClientCapabilityMask capability,
                                                              Veyr_ErrorCode& error) const
{
    if (!hasCapability(capability)) {
        error = Veyr_ErrorCode_API_NotRegistered;
        return nullptr;
    }
    if (!isUsable(etResults_.error)) {
        error = etResults_.error;
        return nullptr;
    }
    // Points into this object and not at a copy, so callers take out their values at once and do
    // not keep the pointer across a fetch.
    return &etResults_.value;
}

// Refreshes the record, the image and the gazed object together. The getters do not fetch by
// themselves, so they repeat the same values until this runs again.
Veyr_ErrorCode ClientHeadsetImpl::fetchEyeTrackingData(Veyr_FrameTimestamp* timestamp)
{
    return fetchInto(eyeTrackingCaps, Veyr_ClientCapabilities_EyesImage, etResults_, eyeRecordLock_, eyeImage_,
                     timestamp, [this](ClientCapabilityMask capabilities) {
                         // The cast reads etResults_, so it belongs in this callback and not ahead
                         // of the fetch. Without the detection capability in the mask it is
                         // skipped and gazedObject_ stays as it was.
                         if (capabilities & Veyr_ClientCapabilities_GazedObjectDetection)
                             updateGazedObject();
                     });
}

void ClientHeadsetImpl::updateGazedObject()
{
    if (!isUsable(etResults_.error)) {
        // Drops the earlier object, so that getGazedObjectId reports NoUpdate instead of an id
        // that belongs to an older record.
        gazedObject_ = {Veyr_ErrorCode_Data_NoUpdate, 0};
        return;
    }
    const SharedMem::ETResults_2& r = etResults_.value;
    // An eye is judged by the error of its gaze vector together with its eye state; the policy
    // then decides from both verdicts whether to cast at all.
    const bool leftValid =
        isEyeValidForGazeCast(r.left.gazeVectorError, static_cast<Veyr_EyeState>(r.left.eyeState));
    const bool rightValid =
        isEyeValidForGazeCast(r.right.gazeVectorError, static_cast<Veyr_EyeState>(r.right.eyeState));
    // When the policy refuses, gazedObject_ is not written, so getGazedObjectId goes on giving the
    // result of the earlier fetch.
    if (!shouldCastGaze(gazeCastPolicy_.load(std::memory_order_relaxed), leftValid, rightValid))
        return;
    // The cast uses the combined ray, even when the policy was satisfied by one eye.
    const glm::vec3 origin(r.gazeRay.origin.x, r.gazeRay.origin.y, r.gazeRay.origin.z);
    const glm::vec3 direction(r.gazeRay.direction.x, r.gazeRay.direction.y, r.gazeRay.direction.z);
    const int32_t id = objectRegistry_.findGazedObject(origin, direction, r.gazeDepth, r.gazeDepthError, r.timestamp);
    // The error is None whatever the search returned, so whether an object was found can be told
    // only from the id.
    gazedObject_ = {Veyr_ErrorCode_None, id};
}

// Blocks the calling thread. The signal is opened on demand: a call that finds none, or an invalid
// one, first asks the service for its location, which adds the time of a request to the wait.
Veyr_ErrorCode ClientHeadsetImpl::waitForNextEyeFrame()
{
    if (!hasCapability(eyeTrackingCaps))
        return Veyr_ErrorCode_API_NotRegistered;

    // Our own reference: the heartbeat may replace the signal while we wait on it.
    std::shared_ptr<VeyrSyncSignal> signal = eyeFrameSync();
    if (!signal || !signal->isValid()) {
        ServerResponse reply;
        const Veyr_ErrorCode error = pollingNetworkRequest(ServiceCommand::GETEYEFRAMESYNCLOCATION, &reply);
        if (error != Veyr_ErrorCode_None)
            return error;
        // Exactly one string is expected, so none and two both raise. These failures leave as
        // exceptions, while a failed request above returns its code.
        if (reply.stringdata_size() != 1)
            Details::ThrowStream("getframesynclocation missing string data");
        const std::string& location = reply.stringdata(0);
        if (location.empty())
            Details::ThrowStream("invalid location");
        signal = std::make_shared<VeyrSyncSignal>(VeyrSyncSignal::open(location));
        if (!signal->isValid())
            Details::ThrowStream("Unable to create eye sync at: ") << location;
        // Stored only after it has proved valid, so that later calls can skip the request and go
        // straight to the wait.
        setEyeFrameSync(signal);
    }

    // The wait is limited to 200 ms, so a caller in a loop regains control even when no frame
    // comes. Results other than 1 and 3 all end as UnknownError.
    switch (static_cast<int32_t>(signal->waitForSignal(std::chrono::milliseconds(200)))) {
    case 1: return Veyr_ErrorCode_None;
    case 3: return Veyr_ErrorCode_API_Timeout;
    default: return Veyr_ErrorCode_UnknownError;
    }
}

Veyr_ErrorCode ClientHeadsetImpl::getCombinedGazeRay(Veyr_Ray& ray)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, error);
    if (!r)
        return error;
    // The ray is copied before its own error is considered, so it can be written along with an
    // error. The returned code tells whether to use it; the other getters that copy first and
    // return the field's error work the same way.
    ray = r->gazeRay;
    return r->gazeRayError;
}

// Depth has a capability of its own: a client registered for eye tracking alone is not thereby
// entitled to it.
Veyr_ErrorCode ClientHeadsetImpl::getCombinedGazeDepth(float& depth)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_GazeDepth, error);
    if (!r)
        return error;
    depth = r->gazeDepth;
    return r->gazeDepthError;
}

Veyr_ErrorCode ClientHeadsetImpl::getEyeState(Veyr_Eye eye, Veyr_EyeState& state)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, error);
    if (!r)
        return error;
    const SharedMem::EyeBlock& block = eyeBlock(*r, eye);
    // The unsigned view catches negative values with the same comparison: -1 becomes 255 and is
    // refused like 3. This raises an exception and leaves state unwritten.
    if (static_cast<uint8_t>(block.eyeState) >= 3)
        Details::ThrowStream("Invalid value of the eyeState: ") << block.eyeState;
    state = static_cast<Veyr_EyeState>(block.eyeState);
    return block.eyeStateError;
}

Veyr_ErrorCode ClientHeadsetImpl::getEyeballRadius(Veyr_Eye eye, float& radius)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeballRadius, error);
    if (!r)
        return error;
    const SharedMem::EyeBlock& block = eyeBlock(*r, eye);
    // The record holds a thousand times the returned unit, so 12 becomes 0.012. The iris and pupil
    // radii are scaled the same way and must stay in step.
    radius = block.eyeballRadius / 1000.0f;
    return block.eyeballRadiusError;
}

Veyr_ErrorCode ClientHeadsetImpl::getEyeTorsion(Veyr_Eye eye, float& torsion)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTorsion, error);
    if (!r)
        return error;
    const SharedMem::EyeBlock& block = eyeBlock(*r, eye);
    // Passed on in the record's own unit, without the division that the radii need.
    torsion = block.torsion;
    return block.torsionError;
}

// The image lives in eyeImage_, apart from the eye record, so a bad record error does not block
// it. Here just the capability is checked and describeImage supplies the rest of the answer.
Veyr_ErrorCode ClientHeadsetImpl::getEyesImageData(Veyr_BitmapImage& image)
{
    if (!hasCapability(Veyr_ClientCapabilities_EyesImage))
        return Veyr_ErrorCode_API_NotRegistered;
    return describeImage(eyeImage_, image);
}

Veyr_ErrorCode ClientHeadsetImpl::getEyeShape(Veyr_Eye eye, Veyr_EyeShape& shape)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeShape, error);
    if (!r)
        return error;
    const SharedMem::EyeBlock& block = eyeBlock(*r, eye);
    // The outline has room for exactly twelve points. Any other count is refused before the copy,
    // so shape keeps its earlier content.
    if (block.shapePointCount != 12) {
        struct WrongShapePointCount {};
        // The local struct gives this place its own DoOnce instantiation, so its message does not
        // share a flag with other uses.
        if (DoOnce<WrongShapePointCount>())
            Log(LogLevel::Error) << "Service returned wrong number of points: " << block.shapePointCount;
        return Veyr_ErrorCode_UnknownError;
    }
    // Ties the size of the public outline to twelve record points at compile time. The raw copy
    // below also relies on both sides having the same layout for a point.
    static_assert(sizeof shape.outline == 12 * sizeof block.shapePoints[0]);
    std::memcpy(shape.outline, block.shapePoints, sizeof shape.outline);
    return block.shapeError;
}

Veyr_ErrorCode ClientHeadsetImpl::getPupilShape(Veyr_Eye eye, Veyr_PupilShape& shape)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_PupilShape, error);
    if (!r)
        return error;
    const SharedMem::EyeBlock& block = eyeBlock(*r, eye);
    shape = block.pupilShape;
    return block.pupilShapeError;
}

Veyr_ErrorCode ClientHeadsetImpl::getGazeVector(Veyr_Eye eye, Veyr_Vec3& gaze)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, error);
    if (!r)
        return error;
    const SharedMem::EyeBlock& block = eyeBlock(*r, eye);
    gaze = block.gazeVector;
    return block.gazeVectorError;
}

// Computes the position from the combined ray, whereas getGazeScreenPosition finds a finished one
// per eye in the record. It needs a usable ray and a usable projection, and leaves position alone
// when either is lacking.
Veyr_ErrorCode ClientHeadsetImpl::getGazeScreenPositionCombined(Veyr_Vec2& position)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, error);
    if (!r)
        return error;
    if (!isUsable(r->gazeRayError))
        return r->gazeRayError;
    Veyr_Matrix44 projection;
    // One matrix is requested and the second output is passed as null, so the combined gaze is
    // projected through the first matrix alone.
    const Veyr_ErrorCode projectionError = getProjectionMatricesLH(0.01f, 1000.0f, &projection, nullptr);
    if (!isUsable(projectionError))
        return projectionError;
    // mat[i] is column i: the point (d, 1) through the matrix, then the perspective divide.
    const Veyr_Vec3& d = r->gazeRay.direction;
    const auto& m = projection.mat;
    // With m[0][0] = 1.2, m[2][3] = 1 and the other entries of the x and w sums zero, the
    // direction (0.1, 0, 1) gives w = 1 and x = 0.12. The direction serves as a point, so the
    // ray's origin plays no part.
    const float w = d.x * m[0][3] + d.y * m[1][3] + d.z * m[2][3] + m[3][3];
    position.x = (d.x * m[0][0] + d.y * m[1][0] + d.z * m[2][0] + m[3][0]) / w;
    position.y = (d.x * m[0][1] + d.y * m[1][1] + d.z * m[2][1] + m[3][1]) / w;
    return r->gazeRayError;
}

Veyr_ErrorCode ClientHeadsetImpl::getGazeScreenPosition(Veyr_Eye eye, Veyr_Vec2& position)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, error);
    if (!r)
        return error;
    const SharedMem::EyeBlock& block = eyeBlock(*r, eye);
    position = block.gazeScreenPosition;
    return block.gazeScreenPositionError;
}

Veyr_ErrorCode ClientHeadsetImpl::getIrisRadius(Veyr_Eye eye, float& radius)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_IrisRadius, error);
    if (!r)
        return error;
    const SharedMem::EyeBlock& block = eyeBlock(*r, eye);
    radius = block.irisRadius / 1000.0f;
    return block.irisRadiusError;
}

Veyr_ErrorCode ClientHeadsetImpl::getPupilRadius(Veyr_Eye eye, float& radius)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_PupilRadius, error);
    if (!r)
        return error;
    const SharedMem::EyeBlock& block = eyeBlock(*r, eye);
    radius = block.pupilRadius / 1000.0f;
    return block.pupilRadiusError;
}

Veyr_ErrorCode ClientHeadsetImpl::getUserIPD(float& ipd)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_UserIPD, error);
    if (!r)
        return error;
    // Scaled like the radii: a stored 63 is returned as 0.063. getUserIOD does the same with its
    // own field and capability.
    ipd = r->ipd / 1000.0f;
    return r->ipdError;
}

Veyr_ErrorCode ClientHeadsetImpl::getUserIOD(float& iod)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_UserIOD, error);
    if (!r)
        return error;
    iod = r->iod / 1000.0f;
    return r->iodError;
}

Veyr_ErrorCode ClientHeadsetImpl::hasHmdAdjustmentGuiTimeout(bool& timedOut)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, error);
    if (!r)
        return error;
    // Only state 2 counts as a timeout; every other value gives false, whether or not the guide is
    // showing.
    timedOut = r->hmdAdjustmentGuiState == 2;
    return r->hmdAdjustmentGuiStateError;
}

// Answers from the file system and not from the eye record, so it needs the capability but no
// earlier fetch.
Veyr_ErrorCode ClientHeadsetImpl::isHmdAdjustmentGuiVisible(bool& visible)
{
    if (!hasCapability(Veyr_ClientCapabilities_EyeTracking))
        return Veyr_ErrorCode_API_NotRegistered;
    // The guide touches this file while it shows; only a write within the current second counts.
    const std::string path = CommonAppDataPath(true) + "tmp_feedbacktime";
    // With the error code passed in, a missing or unreadable file does not raise. It counts as
    // "not visible" and the call still succeeds.
    boost::system::error_code ec;
    const std::time_t written = boost::filesystem::last_write_time(path, ec);
    if (ec) {
        visible = false;
        return Veyr_ErrorCode_None;
    }
    // Both times are whole seconds, so the age moves in steps of one: 0 passes the test below and
    // 1 already fails it.
    const float age = static_cast<float>(std::time(nullptr) - written);
    visible = age < 0.5f;
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode ClientHeadsetImpl::isUserPresent(bool& present)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_UserPresence, error);
    if (!r)
        return error;
    present = r->userPresent != 0;
    return r->userPresentError;
}

Veyr_ErrorCode ClientHeadsetImpl::isUserShiftingAttention(bool& shifting)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_UserAttentionShift, error);
    if (!r)
        return error;
    // The sense is inverted: 0 in the record means that attention is shifting, and any other value
    // means that it is not.
    shifting = r->attention == 0;
    return r->attentionError;
}

// No separate error is returned for this flag: once the gate is passed the result is None, as with
// isEyeTrackingCalibrating and the calibration state.
Veyr_ErrorCode ClientHeadsetImpl::isEyeTrackingCalibrated(bool& calibrated)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, error);
    if (!r)
        return error;
    calibrated = r->isCalibrated != 0;
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode ClientHeadsetImpl::isEyeTrackingCalibratedForGlasses(bool& calibrated)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, error);
    if (!r)
        return error;
    calibrated = r->calibratedForGlasses != 0;
    return r->calibratedForGlassesError;
}

Veyr_ErrorCode ClientHeadsetImpl::isEyeTrackingCalibrating(bool& calibrating)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, error);
    if (!r)
        return error;
    calibrating = r->isCalibrating != 0;
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode ClientHeadsetImpl::getEyeTrackingCalibrationState(Veyr_CalibrationState& state)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, error);
    if (!r)
        return error;
    state = static_cast<Veyr_CalibrationState>(r->calibrationState);
    return Veyr_ErrorCode_None;
}

// The gate writes straight into result.error, so the early return already carries the reason.
VeyrPublic::Result<std::array<float, 16>> ClientHeadsetImpl::getEyesPosition()
{
    VeyrPublic::Result<std::array<float, 16>> result;
    const SharedMem::ETResults_2* r = eyeRecordFor(Veyr_ClientCapabilities_EyeTracking, result.error);
    if (!r)
        return result;
    // The length comes from the record's array, which therefore must not be larger than the 16
    // floats of the result.
    std::memcpy(result.value.data(), r->eyesPosition, sizeof r->eyesPosition);
    result.error = r->eyesPositionError;
    return result;
}

Veyr_ErrorCode ClientHeadsetImpl::getGazedObjectId(int& id)
{
    if (!hasCapability(Veyr_ClientCapabilities_GazedObjectDetection))
        return Veyr_ErrorCode_API_NotRegistered;
    // id is written only for a usable result, so a caller that ignores the returned code may be
    // looking at its own old value.
    if (isUsable(gazedObject_.error))
        id = gazedObject_.value;
    return gazedObject_.error;
}

// Objects and cameras go into the registry without a capability check. The cast runs during a
// fetch, so an object added or moved now can affect getGazedObjectId after the next fetch at the
// earliest.
Veyr_ErrorCode ClientHeadsetImpl::registerObject(const Veyr_GazableObject& object)
{
    return objectRegistry_.registerObject(object);
}

// The outcome is a bool and not an error code, as with the other update and remove calls; the
// registry alone decides it.
bool ClientHeadsetImpl::updateObject(int id, const Veyr_ObjectPose& pose)
{
    return objectRegistry_.updateObject(id, pose);
}

bool ClientHeadsetImpl::removeObject(int id)
{
    return objectRegistry_.removeObject(id);
}

// Cameras are kept by the same registry as the objects but have their own calls, so a camera's id
// belongs with updateCamera and removeCamera.
Veyr_ErrorCode ClientHeadsetImpl::registerCamera(const Veyr_CameraObject& camera)
{
    return objectRegistry_.registerCamera(camera);
}

bool ClientHeadsetImpl::updateCamera(int id, const Veyr_ObjectPose& pose)
{
    return objectRegistry_.updateCamera(id, pose);
}

bool ClientHeadsetImpl::removeCamera(int id)
{
    return objectRegistry_.removeCamera(id);
}

Veyr_GazeCastPolicy ClientHeadsetImpl::getGazeCastPolicy()
{
    // Relaxed order is enough because the policy is a single value that announces no other data. A
    // fetch running at the same time may still use the previous policy.
    return gazeCastPolicy_.load(std::memory_order_relaxed);
}

void ClientHeadsetImpl::setGazeCastPolicy(Veyr_GazeCastPolicy policy)
{
    // Stored unchecked: an unknown value makes the next gaze cast raise.
    gazeCastPolicy_.store(policy, std::memory_order_relaxed);
}

} // namespace Veyr
