// Every exported headset function, callable by number with arguments drawn from the fuzz
// input: eyes and enumerations of any value, floats of any bits, outputs null or real, texts
// null or any bytes. Shared by the targets that drive the public interface.
#pragma once

#include "FuzzSupport.h"

#include <VeyrClient.h>

#include <cstring>
#include <string>
#include <deque>

namespace VeyrFuzz {

// Argument source over the fuzz input.
class Args {
public:
    // Keeps a reference, so the Input must outlive this object, and every draw advances that same
    // input.
    explicit Args(Input& in) : in_(in) {}

    // Builds a T from raw input bytes, so floats may be NaN or infinite and integers may have any
    // value. T must be trivially copyable for the memcpy to be valid.
    template <class T>
    T value()
    {
        T v;
        std::string bytes = in_.bytes(sizeof(T));
        // Pads a short read with zeros, so the memcpy below always has sizeof(T) bytes to read and
        // v is fully set.
        bytes.resize(sizeof(T), '\0');
        std::memcpy(&v, bytes.data(), sizeof(T));
        return v;
    }
    // An enumeration: mostly small values, sometimes any 32 bits.
    template <class E>
    E enumeration()
    {
        uint8_t b = in_.byte();
        // Bytes below 0xF0, 240 of 256, map to -1 through 6: 0x00 gives -1 and 0x0F gives 15 % 8 -
        // 1 = 6. The other 16 draw a further int32_t.
        return static_cast<E>(b < 0xF0 ? static_cast<int32_t>(b % 8) - 1 : value<int32_t>());
    }
    bool flag() { return in_.byte() & 1; }
    // A real output (cleared to a pattern) or null, one in eight times.
    template <class T>
    T* out(T& storage)
    {
        // The fill happens before the null choice, so the storage loses its old content either
        // way.
        std::memset(static_cast<void*>(&storage), 0xA5, sizeof storage);
        return (in_.byte() & 7) == 0 ? nullptr : &storage;
    }
    // A NUL-terminated text of up to 64 input bytes, or null.
    const char* text()
    {
        uint8_t n = in_.byte();
        // 0xFF alone means null. Other values give a length of 0 to 64: 65 gives an empty text and
        // 200 gives 5 bytes. A zero byte among them ends the text early for a C reader.
        if (n == 0xFF)
            return nullptr;
        // The string is kept for the life of this object, so a call can take several texts and all
        // their pointers stay valid together.
        texts_.push_back(in_.bytes(n % 65));
        return texts_.back().c_str();
    }
    Input& input() { return in_; }

private:
    Input& in_;
    // A short std::string may hold its characters inside the object, so moving one could change
    // its c_str(). Adding at the end of a deque leaves existing elements in place.
    std::deque<std::string> texts_; // a deque: earlier texts never move
};

// The ids of the last object and camera a call tried to register, so that a target can remove
// them again (an application that registers without end grows the registry without end).
inline int lastObjectId = 0;
inline int lastCameraId = 0;

// Callback for the functions that hand out strings. userData must point to a size_t, which sums
// the lengths over all calls; strlen reads each text up to its terminator, so the whole text is
// touched.
inline void countText(const char* text, void* userData)
{
    check(text != nullptr, "string callbacks get a text");
    *static_cast<size_t*>(userData) += std::strlen(text);
}

// Runs one call chosen by number and returns its code. Where a case draws into named locals first,
// that fixes the order in which input bytes are used, since C++ leaves the evaluation order of
// function arguments unspecified.
inline Veyr_ErrorCode callApi(unsigned index, Veyr_Headset h, Args& a)
{
    // One storage for whichever output the chosen call needs. The members overlap, so a case with
    // two outputs of one kind uses an array member; two separate members would overwrite each
    // other.
    union {
        bool b;
        float f;
        int i;
        Veyr_FrameTimestamp timestamp;
        Veyr_Versions versions;
        Veyr_HeadsetHardwareInfo hardware;
        Veyr_Vec3 vec3;
        Veyr_Vec2 vec2;
        Veyr_Ray ray;
        Veyr_EyeState eyeState;
        Veyr_EyeShape eyeShape;
        Veyr_PupilShape pupilShape;
        Veyr_CalibrationState calibrationState;
        Veyr_CalibrationData calibrationData;
        Veyr_GazeCastPolicy policy;
        Veyr_Pose pose;
        Veyr_ProjectionParams projection[2];
        Veyr_Matrix44 matrices[2];
    } o;
    // Shared by the two image cases and kept between calls; out() refills it before each use.
    // Being static, it would also be shared by concurrent callers.
    static Veyr_BitmapImage image; // large: not on the stack
    size_t textLength = 0;
    switch (index) {
    case 0: return veyr_Headset_isHardwareConnected(h, a.out(o.b));
    case 1: return veyr_Headset_isHardwareReady(h, a.out(o.b));
    case 2: return veyr_Headset_isMotionReady(h, a.out(o.b));
    case 3: return veyr_Headset_checkSoftwareVersions(h);
    case 4: return veyr_Headset_getSoftwareVersions(h, a.out(o.versions));
    case 5: return veyr_Headset_getHardwareInfo(h, a.out(o.hardware));
    // Drawn as raw bits and not through enumeration(), so any combination of flags can occur.
    case 6: return veyr_Headset_registerCapabilities(h, a.value<Veyr_ClientCapabilities>());
    case 7: return veyr_Headset_unregisterCapabilities(h, a.value<Veyr_ClientCapabilities>());
    case 8: return veyr_Headset_fetchEyeTrackingData(h, a.out(o.timestamp));
    case 9: return veyr_Headset_getGazeVector(h, a.enumeration<Veyr_Eye>(), a.out(o.vec3));
    case 10: return veyr_Headset_getGazeScreenPosition(h, a.enumeration<Veyr_Eye>(), a.out(o.vec2));
    case 11: return veyr_Headset_getCombinedGazeRay(h, a.out(o.ray));
    case 12: return veyr_Headset_getCombinedGazeDepth(h, a.out(o.f));
    case 13: return veyr_Headset_isUserShiftingAttention(h, a.out(o.b));
    case 14: return veyr_Headset_getEyeState(h, a.enumeration<Veyr_Eye>(), a.out(o.eyeState));
    case 15: return veyr_Headset_isEyeTrackingEnabled(h, a.out(o.b));
    case 16: return veyr_Headset_isEyeTrackingCalibrated(h, a.out(o.b));
    case 17: return veyr_Headset_isEyeTrackingCalibrating(h, a.out(o.b));
    case 18: return veyr_Headset_isEyeTrackingCalibratedForGlasses(h, a.out(o.b));
    case 19: return veyr_Headset_isHmdAdjustmentGuiVisible(h, a.out(o.b));
    case 20: return veyr_Headset_hasHmdAdjustmentGuiTimeout(h, a.out(o.b));
    case 21: return veyr_Headset_isEyeTrackingReady(h, a.out(o.b));
    case 22: return veyr_Headset_isUserPresent(h, a.out(o.b));
    case 23: return veyr_Headset_getEyesImage(h, a.out(image));
    case 24: return veyr_Headset_getUserIPD(h, a.out(o.f));
    case 25: return veyr_Headset_getUserIOD(h, a.out(o.f));
    case 26: return veyr_Headset_getPupilRadius(h, a.enumeration<Veyr_Eye>(), a.out(o.f));
    case 27: return veyr_Headset_getIrisRadius(h, a.enumeration<Veyr_Eye>(), a.out(o.f));
    case 28: return veyr_Headset_getEyeballRadius(h, a.enumeration<Veyr_Eye>(), a.out(o.f));
    case 29: return veyr_Headset_getEyeTorsion(h, a.enumeration<Veyr_Eye>(), a.out(o.f));
    case 30: return veyr_Headset_getEyeShape(h, a.enumeration<Veyr_Eye>(), a.out(o.eyeShape));
    case 31: return veyr_Headset_getPupilShape(h, a.enumeration<Veyr_Eye>(), a.out(o.pupilShape));
    case 32: return veyr_Headset_tareOrientationSensor(h);
    case 33: {
        // Filled field by field, so lazy and restart hold proper bool values. All fields are drawn
        // even when null is passed in the end.
        Veyr_CalibrationOptions options;
        options.lazy = a.flag();
        options.restart = a.flag();
        options.eyeByEye = a.enumeration<Veyr_EyeByEyeCalibration>();
        options.method = a.enumeration<Veyr_CalibrationMethod>();
        return veyr_Headset_startEyeTrackingCalibration(h, a.flag() ? &options : nullptr);
    }
    case 34: return veyr_Headset_stopEyeTrackingCalibration(h);
    case 35: return veyr_Headset_getEyeTrackingCalibrationState(h, a.out(o.calibrationState));
    case 36: {
        float step = a.value<float>();
        bool visible = a.flag();
        return veyr_Headset_tickEyeTrackingCalibration(h, step, visible, a.out(o.calibrationData));
    }
    case 37: return veyr_Headset_getGazedObjectId(h, a.out(o.i));
    case 38: {
        // An object of up to four colliders of any kind and values; every pointer and count
        // stays within the arrays given (an application's own memory), the values do not.
        static Veyr_GazableObject object;
        // Static, so the pointers placed in the object still refer to live memory after the call
        // returns, though the next run of this case overwrites the content.
        static Veyr_ObjectCollider colliders[4];
        // One pool for all colliders: a later mesh replaces the vertices an earlier mesh of the
        // same object points to. The indices have a row for each collider.
        static Veyr_Vec3 vertices[8];
        // Twelve entries a row are enough for four triangles of three indices, the largest
        // triangleCount drawn below.
        static int32_t indices[4][12];
        // Puts raw bytes into every field, the pointer and count included, so the next two
        // assignments must come after it.
        object = a.value<Veyr_GazableObject>();
        // Gives 0 to 4, never more than the colliders array holds.
        object.colliderCount = a.input().byte() % 5;
        object.colliders = colliders;
        for (uint32_t c = 0; c < object.colliderCount; ++c) {
            Veyr_ObjectCollider& collider = colliders[c];
            collider = a.value<Veyr_ObjectCollider>();
            // Redraws the type so that small values are frequent. For types other than mesh, the
            // shape keeps the raw bytes copied above.
            collider.type = a.enumeration<Veyr_ColliderType>();
            if (collider.type == Veyr_ColliderType_Mesh) {
                for (Veyr_Vec3& v : vertices)
                    v = a.value<Veyr_Vec3>();
                collider.shape.mesh.vertices = vertices;
                // Gives 0 to 8, the size of the vertices array.
                collider.shape.mesh.vertexCount = a.input().byte() % 9;
                // A first byte with its high bit set leads to any int32_t, negative ones included;
                // otherwise a second byte gives 0 to 8. An index can therefore lie outside
                // vertexCount: 8 is already one too far for a full array.
                for (int32_t& i : indices[c])
                    i = (a.input().byte() & 0x80) ? a.value<int32_t>() : a.input().byte() % 9;
                collider.shape.mesh.indices = a.flag() ? indices[c] : nullptr;
                collider.shape.mesh.triangleCount = a.input().byte() % 5;
                // Without indices a triangle takes three vertices in a row, so the count must
                // follow from the vertices: 8 / 3 = 2 triangles use 6 of them. The drawn count
                // could be 4, which would need 12 where the array has 8.
                if (!collider.shape.mesh.indices)
                    collider.shape.mesh.triangleCount = collider.shape.mesh.vertexCount / 3;
            }
        }
        // Recorded before the call and even when null is passed, so this id need not belong to a
        // registered object.
        lastObjectId = object.id;
        return veyr_Headset_registerGazableObject(h, a.flag() ? &object : nullptr);
    }
    case 39: {
        int id = a.value<int>();
        Veyr_ObjectPose pose = a.value<Veyr_ObjectPose>();
        return veyr_Headset_updateGazableObject(h, id, a.flag() ? &pose : nullptr);
    }
    case 40: return veyr_Headset_removeGazableObject(h, a.value<int>());
    case 41: {
        Veyr_CameraObject camera = a.value<Veyr_CameraObject>();
        // As with objects, the id is noted whatever the call then receives or returns.
        lastCameraId = camera.id;
        return veyr_Headset_registerCameraObject(h, a.flag() ? &camera : nullptr);
    }
    case 42: {
        int id = a.value<int>();
        Veyr_ObjectPose pose = a.value<Veyr_ObjectPose>();
        return veyr_Headset_updateCameraObject(h, id, a.flag() ? &pose : nullptr);
    }
    case 43: return veyr_Headset_removeCameraObject(h, a.value<int>());
    case 44: return veyr_Headset_getGazeCastPolicy(h, a.out(o.policy));
    case 45: return veyr_Headset_setGazeCastPolicy(h, a.enumeration<Veyr_GazeCastPolicy>());
    case 46: return veyr_Headset_isPositionReady(h, a.out(o.b));
    case 47: return veyr_Headset_tarePositionSensors(h);
    case 48: return veyr_Headset_fetchPoseData(h, a.out(o.timestamp));
    case 49: return veyr_Headset_getPose(h, a.out(o.pose));
    case 50: return veyr_Headset_getPositionImage(h, a.out(image));
    case 51:
    case 52: {
        // Both planes may be of any bits: NaN, infinite, negative, equal or in reverse order. The
        // two matrix calls share these draws and differ only in the function chosen by index.
        float nearPlane = a.value<float>();
        float farPlane = a.value<float>();
        Veyr_Matrix44* left = a.out(o.matrices[0]);
        Veyr_Matrix44* right = a.out(o.matrices[1]);
        return index == 51 ? veyr_Headset_getProjectionMatricesLH(h, nearPlane, farPlane, left, right)
                           : veyr_Headset_getProjectionMatricesRH(h, nearPlane, farPlane, left, right);
    }
    case 53: {
        // The left output is drawn in its own statement, so its null choice always uses an earlier
        // input byte than the right one's.
        Veyr_ProjectionParams* left = a.out(o.projection[0]);
        return veyr_Headset_getRawProjectionValues(h, left, a.out(o.projection[1]));
    }
    case 54: {
        Veyr_Matrix44* left = a.out(o.matrices[0]);
        return veyr_Headset_getEyeToHeadMatrices(h, left, a.out(o.matrices[1]));
    }
    case 55: return veyr_Headset_getRenderIOD(h, a.out(o.f));
    case 56: return veyr_Headset_createProfile(h, a.text());
    case 57: {
        // The old name is drawn first; its pointer stays valid while the second text is added.
        const char* oldName = a.text();
        return veyr_Headset_renameProfile(h, oldName, a.text());
    }
    case 58: return veyr_Headset_deleteProfile(h, a.text());
    // A null callback is passed for half of the flag values, while the userData pointer is always
    // real.
    case 59: return veyr_Headset_listProfiles(h, a.flag() ? countText : nullptr, &textLength);
    case 60: return veyr_Headset_setCurrentProfile(h, a.text());
    case 61: return veyr_Headset_getCurrentProfile(h, a.flag() ? countText : nullptr, &textLength);
    case 62: {
        const char* name = a.text();
        return veyr_Headset_getProfileDataPath(h, name, a.flag() ? countText : nullptr, &textLength);
    }
    case 63: return veyr_Headset_waitAndFetchNextEyeTrackingData(h, a.out(o.timestamp));
    // Numbers from 64 up do nothing, use no input and report success.
    default: return Veyr_ErrorCode_None;
    }
}

// Must stay one above the highest case number in callApi, now 63. A case added without raising it
// is missed by callers that choose below this count.
constexpr unsigned apiCallCount = 64;
// Calls that talk to the service (the rest answer from memory), for the reply fuzzer.
constexpr unsigned serviceCalls[] = {3, 4, 5, 6, 7, 32, 33, 34, 35, 36, 47, 56, 57, 58, 59, 60, 61, 62};
// Calls that wait up to 200 ms on the eye-frame signal: used sparingly.
constexpr unsigned slowCall = 63;

} // namespace VeyrFuzz
