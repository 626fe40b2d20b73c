// The exported headset calls: making and ending a headset handle, and the call frame around
// each operation of the headset object. Profile calls live in ProfileEntryPoints.cpp.
#include "client/capi/ApiFrame.h"
#include "client/headset/ClientHeadset.h"
#include "client/capi/HandleRegistry.h"
#include "common/Log.h"
#include "common/ThrowStream.h"

#include <VeyrClient.h>

#include <cstring>

using namespace Veyr;
using Api::runHeadsetFrame;

namespace {

// A row whose output is checked before the entry line: a null output gives API_NullInPointer,
// nothing logged.
template <class Out>
Veyr_ErrorCode earlyOutput(const char* name, Veyr_Headset handle, Out* out,
                           Veyr_ErrorCode (ClientHeadset::*op)(Out&))
{
    // The test stands ahead of the frame, so a null output wins over a dead handle: with both
    // wrong the caller gets API_NullInPointer and the handle is not looked up at all.
    if (!out)
        return Veyr_ErrorCode_API_NullInPointer;
    // The pointer is followed only after the null test, so op gets a reference it can write
    // without a test of its own. The lambda captures the parameters by reference and so must run
    // before this function returns; it must not be stored or handed to another thread.
    return runHeadsetFrame(name, handle, [&](ClientHeadset& headset) { return (headset.*op)(*out); });
}

// The same for the per-eye reads; the eye goes on unchecked (0 is left, all else right).
template <class Out>
Veyr_ErrorCode earlyEyeOutput(const char* name, Veyr_Headset handle, Veyr_Eye eye, Out* out,
                              Veyr_ErrorCode (ClientHeadset::*op)(Veyr_Eye, Out&))
{
    if (!out)
        return Veyr_ErrorCode_API_NullInPointer;
    // Out is deduced from the caller's pointer and from op alike, so a getter whose output type
    // differs from the exported parameter fails to compile instead of writing through the wrong
    // type.
    return runHeadsetFrame(name, handle, [&](ClientHeadset& headset) { return (headset.*op)(eye, *out); });
}

// The gaze getters an application calls every frame, often from several threads: they only
// read the record the last fetch cached, so they pin the handle instead of owning the headset.
template <class Out>
Veyr_ErrorCode quickOutput(const char* name, Veyr_Headset handle, Out* out, Veyr_ErrorCode (ClientHeadset::*op)(Out&))
{
    if (!out)
        return Veyr_ErrorCode_API_NullInPointer;
    // Only reads of cached data belong on this path. An operation that can wait goes through
    // runHeadsetFrame, where the call has an owner of its own and a destroy on another thread need
    // not wait for it.
    return Api::runHeadsetQuickFrame(name, handle, [&](ClientHeadset& headset) { return (headset.*op)(*out); });
}

// The per-eye form of quickOutput: the same null test ahead of the frame and the same pinning of
// the handle, with the eye passed on to op as the caller gave it.
template <class Out>
Veyr_ErrorCode quickEyeOutput(const char* name, Veyr_Headset handle, Veyr_Eye eye, Out* out,
                              Veyr_ErrorCode (ClientHeadset::*op)(Veyr_Eye, Out&))
{
    if (!out)
        return Veyr_ErrorCode_API_NullInPointer;
    return Api::runHeadsetQuickFrame(name, handle, [&](ClientHeadset& headset) { return (headset.*op)(eye, *out); });
}

// A row without checks of its own.
Veyr_ErrorCode plain(const char* name, Veyr_Headset handle, Veyr_ErrorCode (ClientHeadset::*op)())
{
    // With no output to fill, the code that op returns is all the caller learns from the call.
    return runHeadsetFrame(name, handle, [&](ClientHeadset& headset) { return (headset.*op)(); });
}

// Two outputs that the operation itself checks (both null API_NullOutPointersOnly, overlapping
// API_OverlappingOutPointers).
template <class Out>
Veyr_ErrorCode pair(const char* name, Veyr_Headset handle, Out* left, Out* right,
                    Veyr_ErrorCode (ClientHeadset::*op)(Out*, Out*))
{
    // The pointers go on untested because a caller may want one side alone, and op is where that
    // is told apart from both being null. A null test here would refuse the one-sided call and
    // would answer API_NullInPointer where op has its own codes.
    return runHeadsetFrame(name, handle, [&](ClientHeadset& headset) { return (headset.*op)(left, right); });
}

// Turns the yes or no of the update and remove operations into a code. An unknown id gives
// API_InvalidArgument, which is also the answer for a handle that is not live, so the code alone
// does not tell the two apart.
Veyr_ErrorCode found(bool existed) { return existed ? Veyr_ErrorCode_None : Veyr_ErrorCode_API_InvalidArgument; }

// C callers may hand any byte in a bool; only its lowest bit counts. The byte is read as a
// volatile one: an optimizer takes a bool's byte for 0 or 1 and would drop the mask, passing a
// byte of 2 on as true.
bool lowestBit(const bool& value)
{
    // The parameter is a reference so that this reads the byte the caller passed on, before any
    // copy is made as a bool. Access through unsigned char is allowed for an object of any type,
    // so the cast breaks no aliasing rule.
    const unsigned char raw = *reinterpret_cast<const volatile unsigned char*>(&value);
    // Bytes 0, 2 and 254 give false; 1, 3 and 255 give true. For example 2 & 1 is 0, while 3 & 1
    // is 1.
    return (raw & 1u) != 0;
}

} // namespace

extern "C" {

// Makes a headset, gives it to a new registry record and returns the record's address as the
// handle. The output is written as the last step, so a refusal or a throw on the way leaves the
// caller's variable as it was. The handle lives until veyr_Headset_destroy.
Veyr_ErrorCode veyr_createHeadset(Veyr_ClientCapabilities capabilities, Veyr_Headset* outHeadset)
{
    // This is the frame without a handle, since none exists yet. The throw below and a
    // std::bad_alloc from registerHeadset both leave the lambda into it.
    return Api::runFrame("veyr_createHeadset", [&] {
        // Checked before anything is made: a headset whose handle could not be handed back
        // would be left running with no way to end it.
        if (!outHeadset)
            return Veyr_ErrorCode_API_NullInPointer;
        // The owner is moved into registerHeadset, not copied, so the record ends up as the only
        // owner. If registering throws, unwinding releases the headset and nothing is left running
        // without a handle.
        std::shared_ptr<ClientHeadset> headset = ClientHeadset::makeWithoutALM(capabilities);
        if (!headset)
            Details::ThrowStream("ClientHeadset::make returned null");
        *outHeadset = registerHeadset(std::move(headset));
        return Veyr_ErrorCode_None;
    });
}

// Takes the handle out of the registry, then begins the closing, then lets the owner go. The order
// matters: once the handle is out, no new call can reach the headset through it, so the closing
// concerns only calls already running. A handle that is not live gets the answer of
// Api::invalidObject and nothing changes.
Veyr_ErrorCode veyr_Headset_destroy(Veyr_Headset headset)
{
    // An exception must not cross into a C caller, so the logging, the registry's lock (which can
    // throw std::system_error) and the final release all sit inside the try.
    try {
        // Logged ahead of the look-up, so with entry logging on, a destroy of a handle that is not
        // live leaves its line too.
        if (Api::entryLoggingOn())
            Api::logEntry("veyr_Headset_destroy", headset);
        // Answered under the same lock in which acquireHeadsetForCompositor takes its hold. A
        // compositor being made on another thread therefore either finds the handle gone or is
        // counted here; it cannot slip in between the removal and this answer.
        bool heldByCompositor = false;
        std::shared_ptr<ClientHeadset> owner = unregisterHeadset(headset, heldByCompositor);
        if (!owner)
            return Api::invalidObject(headset);
        // A call still waiting for a reply on another thread holds an owner of its own: marked
        // closing, it gives up within the grace and lets go. A headset a compositor holds is
        // not closing: it keeps working for the compositor, whose hold begins the closing when
        // it ends.
        if (!heldByCompositor)
            owner->beginClosing();
        // The last owner (no call running on it, no compositor holding it) ends the headset
        // here, inside this call.
        owner.reset();
        // Success means that the handle is gone, not that the headset has ended: while a
        // compositor or a running call still owns it, it ends later, when the last of them lets
        // go.
        return Veyr_ErrorCode_None;
    } catch (...) {
        return Api::unknownError();
    }
}

// In this row and those like it, the string is the exported function's own name, which the frame
// receives for its entry line. When a row is copied, the string and the member function must both
// be changed, as the compiler checks neither against the function's name.
Veyr_ErrorCode veyr_Headset_isHardwareConnected(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isHardwareConnected", h, out, &ClientHeadset::isHardwareConnected);
}

Veyr_ErrorCode veyr_Headset_isHardwareReady(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isHardwareReady", h, out, &ClientHeadset::isHardwareReady);
}

Veyr_ErrorCode veyr_Headset_isMotionReady(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isMotionReady", h, out, &ClientHeadset::isMotionReady);
}

// The outcome of the check is the returned code itself; there is no output to read.
Veyr_ErrorCode veyr_Headset_checkSoftwareVersions(Veyr_Headset h)
{
    return plain("veyr_Headset_checkSoftwareVersions", h, &ClientHeadset::checkSoftwareVersions);
}

Veyr_ErrorCode veyr_Headset_getSoftwareVersions(Veyr_Headset h, Veyr_Versions* out)
{
    return earlyOutput("veyr_Headset_getSoftwareVersions", h, out, &ClientHeadset::getSoftwareVersions);
}

Veyr_ErrorCode veyr_Headset_getHardwareInfo(Veyr_Headset h, Veyr_HeadsetHardwareInfo* out)
{
    return earlyOutput("veyr_Headset_getHardwareInfo", h, out, &ClientHeadset::getHardwareInfo);
}

Veyr_ErrorCode veyr_Headset_registerCapabilities(Veyr_Headset h, Veyr_ClientCapabilities capabilities)
{
    // Nothing the operation may return is passed on: for a live handle the answer is None once it
    // has come back, whatever the capabilities hold. The second argument is fixed here and not
    // open to the caller.
    return runHeadsetFrame("veyr_Headset_registerCapabilities", h, [&](ClientHeadset& headset) {
        headset.registerCapabilities(capabilities, false);
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode veyr_Headset_unregisterCapabilities(Veyr_Headset h, Veyr_ClientCapabilities capabilities)
{
    // As with registering, None says only that the operation came back without throwing.
    return runHeadsetFrame("veyr_Headset_unregisterCapabilities", h, [&](ClientHeadset& headset) {
        headset.unregisterCapabilities(capabilities);
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode veyr_Headset_waitAndFetchNextEyeTrackingData(Veyr_Headset h, Veyr_FrameTimestamp* outTimestamp)
{
    // The wait and the fetch share one frame, so both work on the same headset object even when
    // another thread destroys the handle between them.
    return runHeadsetFrame("veyr_Headset_waitAndFetchNextEyeTrackingData", h, [&](ClientHeadset& headset) {
        // The condition relies on Veyr_ErrorCode_None being zero. Any other code from the wait
        // goes straight to the caller; the fetch is skipped and outTimestamp is not touched.
        if (Veyr_ErrorCode waited = headset.waitForNextEyeFrame())
            return waited;
        return headset.fetchEyeTrackingData(outTimestamp);
    });
}

Veyr_ErrorCode veyr_Headset_fetchEyeTrackingData(Veyr_Headset h, Veyr_FrameTimestamp* outTimestamp)
{
    // The gaze getters below read the record that the fetch caches, so several of them called
    // after one fetch describe the same frame, until another fetch replaces the record. A null
    // outTimestamp is not refused here but passed on to the operation.
    return runHeadsetFrame("veyr_Headset_fetchEyeTrackingData", h,
                           [&](ClientHeadset& headset) { return headset.fetchEyeTrackingData(outTimestamp); });
}

// Does not fetch by itself: repeated calls read the same cached record until the application calls
// one of the fetch functions again.
Veyr_ErrorCode veyr_Headset_getGazeVector(Veyr_Headset h, Veyr_Eye eye, Veyr_Vec3* out)
{
    return quickEyeOutput("veyr_Headset_getGazeVector", h, eye, out, &ClientHeadset::getGazeVector);
}

Veyr_ErrorCode veyr_Headset_getGazeScreenPosition(Veyr_Headset h, Veyr_Eye eye, Veyr_Vec2* out)
{
    return quickEyeOutput("veyr_Headset_getGazeScreenPosition", h, eye, out, &ClientHeadset::getGazeScreenPosition);
}

Veyr_ErrorCode veyr_Headset_getCombinedGazeRay(Veyr_Headset h, Veyr_Ray* out)
{
    return quickOutput("veyr_Headset_getCombinedGazeRay", h, out, &ClientHeadset::getCombinedGazeRay);
}

Veyr_ErrorCode veyr_Headset_getCombinedGazeDepth(Veyr_Headset h, float* out)
{
    return quickOutput("veyr_Headset_getCombinedGazeDepth", h, out, &ClientHeadset::getCombinedGazeDepth);
}

// Goes through the owning frame, unlike the four gaze getters above, which only pin the handle.
Veyr_ErrorCode veyr_Headset_isUserShiftingAttention(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isUserShiftingAttention", h, out, &ClientHeadset::isUserShiftingAttention);
}

Veyr_ErrorCode veyr_Headset_getEyeState(Veyr_Headset h, Veyr_Eye eye, Veyr_EyeState* out)
{
    return earlyEyeOutput("veyr_Headset_getEyeState", h, eye, out, &ClientHeadset::getEyeState);
}

Veyr_ErrorCode veyr_Headset_isEyeTrackingEnabled(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isEyeTrackingEnabled", h, out, &ClientHeadset::isEyeTrackingEnabled);
}

Veyr_ErrorCode veyr_Headset_isEyeTrackingCalibrated(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isEyeTrackingCalibrated", h, out, &ClientHeadset::isEyeTrackingCalibrated);
}

Veyr_ErrorCode veyr_Headset_isEyeTrackingCalibrating(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isEyeTrackingCalibrating", h, out, &ClientHeadset::isEyeTrackingCalibrating);
}

// The one read whose output is checked after the handle (the entry line and API_InvalidArgument
// come first).
Veyr_ErrorCode veyr_Headset_isEyeTrackingCalibratedForGlasses(Veyr_Headset h, bool* out)
{
    return runHeadsetFrame("veyr_Headset_isEyeTrackingCalibratedForGlasses", h, [&](ClientHeadset& headset) {
        // With a dead handle and a null output together, this call answers API_InvalidArgument,
        // where the earlyOutput rows answer API_NullInPointer. Moving the test ahead of the frame
        // would change that answer and drop the entry line.
        if (!out)
            return Veyr_ErrorCode_API_NullInPointer;
        return headset.isEyeTrackingCalibratedForGlasses(*out);
    });
}

Veyr_ErrorCode veyr_Headset_isHmdAdjustmentGuiVisible(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isHmdAdjustmentGuiVisible", h, out, &ClientHeadset::isHmdAdjustmentGuiVisible);
}

Veyr_ErrorCode veyr_Headset_hasHmdAdjustmentGuiTimeout(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_hasHmdAdjustmentGuiTimeout", h, out, &ClientHeadset::hasHmdAdjustmentGuiTimeout);
}

Veyr_ErrorCode veyr_Headset_isEyeTrackingReady(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isEyeTrackingReady", h, out, &ClientHeadset::isEyeTrackingReady);
}

Veyr_ErrorCode veyr_Headset_isUserPresent(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isUserPresent", h, out, &ClientHeadset::isUserPresent);
}

Veyr_ErrorCode veyr_Headset_getEyesImage(Veyr_Headset h, Veyr_BitmapImage* out)
{
    return earlyOutput("veyr_Headset_getEyesImage", h, out, &ClientHeadset::getEyesImageData);
}

Veyr_ErrorCode veyr_Headset_getUserIPD(Veyr_Headset h, float* out)
{
    return earlyOutput("veyr_Headset_getUserIPD", h, out, &ClientHeadset::getUserIPD);
}

Veyr_ErrorCode veyr_Headset_getUserIOD(Veyr_Headset h, float* out)
{
    return earlyOutput("veyr_Headset_getUserIOD", h, out, &ClientHeadset::getUserIOD);
}

Veyr_ErrorCode veyr_Headset_getPupilRadius(Veyr_Headset h, Veyr_Eye eye, float* out)
{
    return earlyEyeOutput("veyr_Headset_getPupilRadius", h, eye, out, &ClientHeadset::getPupilRadius);
}

Veyr_ErrorCode veyr_Headset_getIrisRadius(Veyr_Headset h, Veyr_Eye eye, float* out)
{
    return earlyEyeOutput("veyr_Headset_getIrisRadius", h, eye, out, &ClientHeadset::getIrisRadius);
}

Veyr_ErrorCode veyr_Headset_getEyeballRadius(Veyr_Headset h, Veyr_Eye eye, float* out)
{
    return earlyEyeOutput("veyr_Headset_getEyeballRadius", h, eye, out, &ClientHeadset::getEyeballRadius);
}

Veyr_ErrorCode veyr_Headset_getEyeTorsion(Veyr_Headset h, Veyr_Eye eye, float* out)
{
    return earlyEyeOutput("veyr_Headset_getEyeTorsion", h, eye, out, &ClientHeadset::getEyeTorsion);
}

Veyr_ErrorCode veyr_Headset_getEyeShape(Veyr_Headset h, Veyr_Eye eye, Veyr_EyeShape* out)
{
    return earlyEyeOutput("veyr_Headset_getEyeShape", h, eye, out, &ClientHeadset::getEyeShape);
}

Veyr_ErrorCode veyr_Headset_getPupilShape(Veyr_Headset h, Veyr_Eye eye, Veyr_PupilShape* out)
{
    return earlyEyeOutput("veyr_Headset_getPupilShape", h, eye, out, &ClientHeadset::getPupilShape);
}

Veyr_ErrorCode veyr_Headset_tareOrientationSensor(Veyr_Headset h)
{
    return plain("veyr_Headset_tareOrientationSensor", h, &ClientHeadset::tareOrientationSensor);
}

Veyr_ErrorCode veyr_Headset_startEyeTrackingCalibration(Veyr_Headset h, const Veyr_CalibrationOptions* options)
{
    return runHeadsetFrame("veyr_Headset_startEyeTrackingCalibration", h, [&](ClientHeadset& headset) {
        // Null options are allowed and stand for a value-initialized struct. The caller's struct
        // is read only once the handle has been accepted, and the operation is given this local
        // copy instead of the caller's pointer.
        Veyr_CalibrationOptions copy{};
        if (options)
            copy = *options;
        return headset.startEyeTrackingCalibration(copy);
    });
}

Veyr_ErrorCode veyr_Headset_stopEyeTrackingCalibration(Veyr_Headset h)
{
    return plain("veyr_Headset_stopEyeTrackingCalibration", h, &ClientHeadset::stopEyeTrackingCalibration);
}

Veyr_ErrorCode veyr_Headset_getEyeTrackingCalibrationState(Veyr_Headset h, Veyr_CalibrationState* out)
{
    return earlyOutput("veyr_Headset_getEyeTrackingCalibrationState", h, out,
                       &ClientHeadset::getEyeTrackingCalibrationState);
}

Veyr_ErrorCode veyr_Headset_tickEyeTrackingCalibration(Veyr_Headset h, float timeStep, bool targetVisible,
                                                       Veyr_CalibrationData* out)
{
    // The same early test as in earlyOutput, written out because the operation takes further
    // arguments that the helper's signature has no room for.
    if (!out)
        return Veyr_ErrorCode_API_NullInPointer;
    // The lambda must use this value and not targetVisible, which may still carry a byte such as
    // 2. That byte counts as not visible, a 3 as visible.
    const bool visible = lowestBit(targetVisible);
    return runHeadsetFrame("veyr_Headset_tickEyeTrackingCalibration", h, [&](ClientHeadset& headset) {
        // The third argument is fixed at 0; the exported call offers the caller no way to set it.
        return headset.tickEyeTrackingCalibration(timeStep, visible, 0, *out);
    });
}

Veyr_ErrorCode veyr_Headset_getGazedObjectId(Veyr_Headset h, int* out)
{
    return earlyOutput("veyr_Headset_getGazedObjectId", h, out, &ClientHeadset::getGazedObjectId);
}

Veyr_ErrorCode veyr_Headset_registerGazableObject(Veyr_Headset h, const Veyr_GazableObject* object)
{
    // Only the outer pointer is tested this early, without a log line. The colliders are tested
    // inside the frame, so a dead handle is reported ahead of a bad collider list.
    if (!object)
        return Veyr_ErrorCode_API_NullInPointer;
    return runHeadsetFrame("veyr_Headset_registerGazableObject", h, [&](ClientHeadset& headset) {
        // The registry reads colliderCount records from this address.
        if (object->colliderCount != 0 && !object->colliders) {
            // A count of 3 with null colliders ends here, logged and refused before the operation
            // could read from address null. A count of 0 with null colliders passes, since there
            // is nothing to read.
            Log(LogLevel::Error) << "Failed to register gazable object. Error: colliders is null but colliderCount is "
                                 << object->colliderCount;
            return Veyr_ErrorCode_API_NullInPointer;
        }
        // Registering returns a code of its own, so it does not go through found() as updating and
        // removing do.
        return headset.registerObject(*object);
    });
}

Veyr_ErrorCode veyr_Headset_updateGazableObject(Veyr_Headset h, int id, const Veyr_ObjectPose* pose)
{
    if (!pose)
        return Veyr_ErrorCode_API_NullInPointer;
    // The pose is followed only here, after the null test above. A false from updateObject,
    // meaning that it knows no such id, becomes API_InvalidArgument.
    return runHeadsetFrame("veyr_Headset_updateGazableObject", h,
                           [&](ClientHeadset& headset) { return found(headset.updateObject(id, *pose)); });
}

Veyr_ErrorCode veyr_Headset_removeGazableObject(Veyr_Headset h, int id)
{
    return runHeadsetFrame("veyr_Headset_removeGazableObject", h,
                           [&](ClientHeadset& headset) { return found(headset.removeObject(id)); });
}

Veyr_ErrorCode veyr_Headset_registerCameraObject(Veyr_Headset h, const Veyr_CameraObject* camera)
{
    if (!camera)
        return Veyr_ErrorCode_API_NullInPointer;
    // Beyond the pointer itself nothing in the camera record is checked here; any refusal of its
    // contents is up to registerCamera and comes back as its code.
    return runHeadsetFrame("veyr_Headset_registerCameraObject", h,
                           [&](ClientHeadset& headset) { return headset.registerCamera(*camera); });
}

Veyr_ErrorCode veyr_Headset_updateCameraObject(Veyr_Headset h, int id, const Veyr_ObjectPose* pose)
{
    if (!pose)
        return Veyr_ErrorCode_API_NullInPointer;
    // The id is looked up among the cameras, so it must be one a camera was registered under, not
    // the id of a gazable object.
    return runHeadsetFrame("veyr_Headset_updateCameraObject", h,
                           [&](ClientHeadset& headset) { return found(headset.updateCamera(id, *pose)); });
}

Veyr_ErrorCode veyr_Headset_removeCameraObject(Veyr_Headset h, int id)
{
    return runHeadsetFrame("veyr_Headset_removeCameraObject", h,
                           [&](ClientHeadset& headset) { return found(headset.removeCamera(id)); });
}

Veyr_ErrorCode veyr_Headset_getGazeCastPolicy(Veyr_Headset h, Veyr_GazeCastPolicy* out)
{
    if (!out)
        return Veyr_ErrorCode_API_NullInPointer;
    // The getter returns the policy itself instead of filling a reference and returning a code, so
    // it does not fit earlyOutput and the null test is repeated above. When the handle is refused
    // the lambda does not run, and the caller's variable keeps its old value.
    return runHeadsetFrame("veyr_Headset_getGazeCastPolicy", h, [&](ClientHeadset& headset) {
        *out = headset.getGazeCastPolicy();
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode veyr_Headset_setGazeCastPolicy(Veyr_Headset h, Veyr_GazeCastPolicy policy)
{
    // The policy is passed on as given, with no range test at this level, and None follows once
    // the setter has returned.
    return runHeadsetFrame("veyr_Headset_setGazeCastPolicy", h, [&](ClientHeadset& headset) {
        headset.setGazeCastPolicy(policy);
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode veyr_Headset_isPositionReady(Veyr_Headset h, bool* out)
{
    return earlyOutput("veyr_Headset_isPositionReady", h, out, &ClientHeadset::isPositionReady);
}

Veyr_ErrorCode veyr_Headset_tarePositionSensors(Veyr_Headset h)
{
    return plain("veyr_Headset_tarePositionSensors", h, &ClientHeadset::tarePositionSensors);
}

Veyr_ErrorCode veyr_Headset_fetchPoseData(Veyr_Headset h, Veyr_FrameTimestamp* outTimestamp)
{
    // As in the eye tracking fetch, outTimestamp goes on untested, null included.
    return runHeadsetFrame("veyr_Headset_fetchPoseData", h,
                           [&](ClientHeadset& headset) { return headset.fetchPoseData(outTimestamp); });
}

Veyr_ErrorCode veyr_Headset_getPose(Veyr_Headset h, Veyr_Pose* out)
{
    return earlyOutput("veyr_Headset_getPose", h, out, &ClientHeadset::getHMDPose);
}

Veyr_ErrorCode veyr_Headset_getPositionImage(Veyr_Headset h, Veyr_BitmapImage* out)
{
    return earlyOutput("veyr_Headset_getPositionImage", h, out, &ClientHeadset::getPositionImageData);
}

Veyr_ErrorCode veyr_Headset_getProjectionMatricesLH(Veyr_Headset h, float nearPlane, float farPlane,
                                                    Veyr_Matrix44* outLeft, Veyr_Matrix44* outRight)
{
    // The two plane distances keep this call from fitting pair(), but the outputs are treated as
    // they are there: passed on untested, for the operation to judge. The distances also go on as
    // the caller gave them.
    return runHeadsetFrame("veyr_Headset_getProjectionMatricesLH", h, [&](ClientHeadset& headset) {
        return headset.getProjectionMatricesLH(nearPlane, farPlane, outLeft, outRight);
    });
}

Veyr_ErrorCode veyr_Headset_getProjectionMatricesRH(Veyr_Headset h, float nearPlane, float farPlane,
                                                    Veyr_Matrix44* outLeft, Veyr_Matrix44* outRight)
{
    // Differs from the LH call only in the operation it names, so a change to the arguments or the
    // frame belongs in both.
    return runHeadsetFrame("veyr_Headset_getProjectionMatricesRH", h, [&](ClientHeadset& headset) {
        return headset.getProjectionMatricesRH(nearPlane, farPlane, outLeft, outRight);
    });
}

Veyr_ErrorCode veyr_Headset_getRawProjectionValues(Veyr_Headset h, Veyr_ProjectionParams* outLeft,
                                                   Veyr_ProjectionParams* outRight)
{
    // Left comes before right in every step down to the operation. Both pointers have the same
    // type, so swapping them would compile without a word.
    return pair("veyr_Headset_getRawProjectionValues", h, outLeft, outRight, &ClientHeadset::getRawProjectionValues);
}

Veyr_ErrorCode veyr_Headset_getEyeToHeadMatrices(Veyr_Headset h, Veyr_Matrix44* outLeft, Veyr_Matrix44* outRight)
{
    return pair("veyr_Headset_getEyeToHeadMatrices", h, outLeft, outRight, &ClientHeadset::getEyeToHeadMatrices);
}

Veyr_ErrorCode veyr_Headset_getRenderIOD(Veyr_Headset h, float* out)
{
    // A null output is answered before the handle is looked at, unlike in the two-output calls
    // just above, where the handle comes first.
    return earlyOutput("veyr_Headset_getRenderIOD", h, out, &ClientHeadset::getRenderIOD);
}

} // extern "C"
