// The in-process headset object behind every headset handle: registration with the runtime
// service, its shared-memory data, its commands and the gaze-object registry.
#pragma once

#include "common/CxxStandard.h"

#include "client/headset/HeadsetTypes.h"
#include "client/headset/PublicResult.h"
#include "common/Enums.h"
#include "common/Exported.h"
#include "common/Optional.h"

#include <VeyrClient.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Veyr {

// Gives the rest of the client one abstract object per headset, through which it registers
// capabilities, queries eye, pose and device data, sends commands and maintains the gazable
// objects and cameras. The factories return sole ownership in a unique_ptr that may be empty, so
// callers test it before the first call. Most operations return a Veyr_ErrorCode and deliver their
// answer through a reference or pointer; a few return the value itself or nothing at all. Callers
// depend on the order of the virtual operations as well as on their signatures, so the declaration
// order is part of the interface.
class AppLifecycleManager;

// Who the client is. Types 1 to 3 are internal clients of the runtime.
enum class ClientType : int32_t {
    // The values are written out so that adding or reordering names cannot renumber the existing
    // types. Zero, which a value-initialised ClientType also holds, is the ordinary application
    // rather than an internal client.
    Application = 0,
    Compositor = 1,
    Companion = 2,
    OtherInternal = 3,
};

// Made only through make or makeWithoutALM; the one implementation is ClientHeadsetImpl.
// Registration, the queries and the commands of one object are called from one thread at a
// time, except the fetches, which several threads may make at once; the object's heartbeat
// runs on a thread of its own. No operation throws except where a failed serialization or
// parse of a service reply is documented to reach the caller.
// The virtual operations keep this order: the public interface layer depends on it.
class VEYR_EXPORT ClientHeadset {
public:
    // Owners hold a unique_ptr to this base, so deletion has to reach the implementation through a
    // virtual destructor. It is declared ahead of the numbered operations; moving it would shift
    // them all.
    virtual ~ClientHeadset() = default;

    // Empty on failure (logged), and when the manager asks to exit once the object is built.
    VEYR_EXPORT static std::unique_ptr<ClientHeadset> make(AppLifecycleManager& alm, Veyr_ClientCapabilities capabilities,
                                                           ClientType type);
    // An application client on the process-wide partial manager, which the object keeps alive.
    static std::unique_ptr<ClientHeadset> makeWithoutALM(Veyr_ClientCapabilities capabilities);

    // The number behind each declaration is its place among the virtual operations after the
    // destructor. Callers built against this order call by place: an operation inserted after 5
    // would receive the calls meant for 6. New ones therefore go at the end, and an existing one
    // cannot be dropped without moving those behind it.
    virtual ClientType clientType() const = 0;                                                     // 1
    virtual AppLifecycleManager& alm() = 0;                                                        // 2
    virtual void registerCapabilities(Veyr_ClientCapabilities capabilities, bool passive) = 0;     // 3
    virtual void unregisterCapabilities(Veyr_ClientCapabilities capabilities) = 0;                 // 4
    // Together with clientType the only operation callable on a const object; the other queries,
    // getters included, need a non-const one.
    virtual bool isRegistered(Veyr_ClientCapabilities capabilities) const = 0;                     // 5
    virtual Veyr_ErrorCode checkSoftwareVersions() = 0;                                            // 6
    virtual Veyr_ErrorCode getSoftwareVersions(Veyr_Versions& versions) = 0;                       // 7
    virtual Veyr_ErrorCode getSystemHealth(SystemHealth& health) = 0;                              // 8
    // Two answers come back: the code says whether the question could be answered, the bool what
    // the answer is. A false in connected is thus not an error, and the same holds for the other
    // queries that fill a bool.
    virtual Veyr_ErrorCode isHardwareConnected(bool& connected) = 0;                               // 9
    virtual Veyr_ErrorCode isHardwareReady(bool& ready) = 0;                                       // 10
    virtual Veyr_ErrorCode isMotionReady(bool& ready) = 0;                                         // 11
    virtual Veyr_ErrorCode getHardwareInfo(Veyr_HeadsetHardwareInfo& info) = 0;                    // 12
    virtual Veyr_ErrorCode isEyeTrackingEnabled(bool& enabled) = 0;                                // 13
    virtual Veyr_ErrorCode isEyeTrackingReady(bool& ready) = 0;                                    // 14
    virtual Veyr_ErrorCode isPositionReady(bool& ready) = 0;                                       // 15
    // One of the two fetches, with fetchPoseData, that several threads may make at once, so an
    // implementation has to guard whatever state they share. The time stamp is passed by pointer,
    // unlike the results of the plain getters.
    virtual Veyr_ErrorCode fetchEyeTrackingData(Veyr_FrameTimestamp* timestamp) = 0;               // 16
    virtual Veyr_ErrorCode waitForNextEyeFrame() = 0;                                              // 17
    virtual Veyr_ErrorCode getCombinedGazeRay(Veyr_Ray& ray) = 0;                                  // 18
    virtual Veyr_ErrorCode getCombinedGazeDepth(float& depth) = 0;                                 // 19
    virtual Veyr_ErrorCode getEyeState(Veyr_Eye eye, Veyr_EyeState& state) = 0;                    // 20
    virtual Veyr_ErrorCode getEyeballRadius(Veyr_Eye eye, float& radius) = 0;                      // 21
    virtual Veyr_ErrorCode getEyeTorsion(Veyr_Eye eye, float& torsion) = 0;                        // 22
    virtual Veyr_ErrorCode getEyesImageData(Veyr_BitmapImage& image) = 0;                          // 23
    virtual Veyr_ErrorCode getEyeShape(Veyr_Eye eye, Veyr_EyeShape& shape) = 0;                    // 24
    virtual Veyr_ErrorCode getPupilShape(Veyr_Eye eye, Veyr_PupilShape& shape) = 0;                // 25
    virtual Veyr_ErrorCode getGazeVector(Veyr_Eye eye, Veyr_Vec3& gaze) = 0;                       // 26
    virtual Veyr_ErrorCode getGazeScreenPositionCombined(Veyr_Vec2& position) = 0;                 // 27
    virtual Veyr_ErrorCode getGazeScreenPosition(Veyr_Eye eye, Veyr_Vec2& position) = 0;          // 28
    virtual Veyr_ErrorCode getIrisRadius(Veyr_Eye eye, float& radius) = 0;                         // 29
    virtual Veyr_ErrorCode getPupilRadius(Veyr_Eye eye, float& radius) = 0;                        // 30
    virtual Veyr_ErrorCode getUserIPD(float& ipd) = 0;                                             // 31
    virtual Veyr_ErrorCode getUserIOD(float& iod) = 0;                                             // 32
    virtual Veyr_ErrorCode hasHmdAdjustmentGuiTimeout(bool& timedOut) = 0;                         // 33
    virtual Veyr_ErrorCode isHmdAdjustmentGuiVisible(bool& visible) = 0;                           // 34
    virtual Veyr_ErrorCode isUserPresent(bool& present) = 0;                                       // 35
    virtual Veyr_ErrorCode isUserShiftingAttention(bool& shifting) = 0;                            // 36
    virtual Veyr_ErrorCode isEyeTrackingCalibrated(bool& calibrated) = 0;                          // 37
    virtual Veyr_ErrorCode isEyeTrackingCalibratedForGlasses(bool& calibrated) = 0;                // 38
    virtual Veyr_ErrorCode isEyeTrackingCalibrating(bool& calibrating) = 0;                        // 39
    virtual Veyr_ErrorCode startEyeTrackingCalibration(const Veyr_CalibrationOptions& options) = 0; // 40
    virtual Veyr_ErrorCode stopEyeTrackingCalibration() = 0;                                       // 41
    virtual Veyr_ErrorCode getEyeTrackingCalibrationState(Veyr_CalibrationState& state) = 0;       // 42
    // bool and int convert into each other silently, so exchanging targetVisible and intData at a
    // call still compiles.
    virtual Veyr_ErrorCode tickEyeTrackingCalibration(float timeStep, bool targetVisible, int intData,
                                                      Veyr_CalibrationData& outData) = 0;          // 43
    virtual Veyr_ErrorCode turnOnEyeLEDs() = 0;                                                    // 44
    virtual Veyr_ErrorCode turnOffEyeLEDs() = 0;                                                   // 45
    virtual Veyr_ErrorCode getEyeLEDBrightnessInfo(EyeLEDBrightnessInfo& info) = 0;                // 46
    virtual Veyr_ErrorCode setEyeLEDBrightness(Stereo<NormalizedIntensity> brightness) = 0;        // 47
    virtual Veyr_ErrorCode tareOrientationSensor() = 0;                                            // 48
    virtual Veyr_ErrorCode tarePositionSensors() = 0;                                              // 49
    virtual Veyr_ErrorCode turnOnPositionTrackingLEDs() = 0;                                       // 50
    virtual Veyr_ErrorCode turnOffPositionTrackingLEDs() = 0;                                      // 51
    virtual Veyr_ErrorCode fetchPoseData(Veyr_FrameTimestamp* timestamp) = 0;                      // 52
    virtual Veyr_ErrorCode getHMDPose(Veyr_Pose& pose) = 0;                                        // 53
    // The index is a signed int, so the signature admits negative values and the range check falls
    // to the implementation.
    virtual Veyr_ErrorCode getPoseByIndex(int index, Veyr_Pose& pose) = 0;                         // 54
    virtual Veyr_ErrorCode getPositionImageData(Veyr_BitmapImage& image) = 0;                      // 55
    virtual Veyr_ErrorCode getRenderIOD(float& iod) = 0;                                           // 56
    // The left-handed and right-handed variants have the same parameter list, and near and far as
    // well as left and right share a type. The compiler therefore catches neither the wrong
    // variant nor exchanged arguments.
    virtual Veyr_ErrorCode getProjectionMatricesLH(float nearPlane, float farPlane, Veyr_Matrix44* left,
                                                   Veyr_Matrix44* right) = 0;                      // 57
    virtual Veyr_ErrorCode getProjectionMatricesRH(float nearPlane, float farPlane, Veyr_Matrix44* left,
                                                   Veyr_Matrix44* right) = 0;                      // 58
    virtual Veyr_ErrorCode getRawProjectionValues(Veyr_ProjectionParams* left,
                                                  Veyr_ProjectionParams* right) = 0;               // 59
    virtual Veyr_ErrorCode getEyeToHeadMatrices(Veyr_Matrix44* left, Veyr_Matrix44* right) = 0;    // 60
    // The registry answers −1 when no object is looked at. It refuses negative ids at
    // registration, so that value cannot be mistaken for an object.
    virtual Veyr_ErrorCode getGazedObjectId(int& id) = 0;                                          // 61
    virtual Veyr_ErrorCode registerObject(const Veyr_GazableObject& object) = 0;                   // 62
    // Updates and removals answer with a bool where registration answers with a code: in
    // ObjectRegistry, false means that no entry has this id.
    virtual bool updateObject(int id, const Veyr_ObjectPose& pose) = 0;                            // 63
    virtual bool removeObject(int id) = 0;                                                         // 64
    // ObjectRegistry keeps cameras and objects in separate maps, so a camera and an object may
    // carry the same id. Only a second camera with that id is refused.
    virtual Veyr_ErrorCode registerCamera(const Veyr_CameraObject& camera) = 0;                    // 65
    virtual bool updateCamera(int id, const Veyr_ObjectPose& pose) = 0;                            // 66
    virtual bool removeCamera(int id) = 0;                                                         // 67
    // Returns the policy itself, which leaves no way to report a failure apart from the value.
    virtual Veyr_GazeCastPolicy getGazeCastPolicy() = 0;                                           // 68
    virtual void setGazeCastPolicy(Veyr_GazeCastPolicy policy) = 0;                                // 69
    // The only query that answers with a VeyrPublic::Result. The length of 16 is part of the type,
    // so changing it changes the interface for every caller.
    virtual VeyrPublic::Result<std::array<float, 16>> getEyesPosition() = 0;                       // 70
    virtual bool isEyeTrackingReceivingImages() = 0;                                               // 71
    // Nothing is returned by starting or stopping, so a caller that needs the outcome has to ask
    // getRecordingState for the same video type.
    virtual void startRecording(VideoType type, RecordingOptions options) = 0;                     // 72
    virtual void stopRecording(VideoType type) = 0;                                                // 73
    // An empty Optional is distinct from every recording state and has to be tested before the
    // value is read. It is also what an operation run through caught gives after an exception.
    virtual Optional<RecordingState> getRecordingState(VideoType type) = 0;                        // 74
    // The file name is taken by value: the implementation gets its own string, and the caller's
    // may go as soon as the call returns.
    virtual void startPlaying(VideoType type, std::string fileName, bool flag) = 0;                // 75
    virtual void pausePlaying(VideoType type) = 0;                                                 // 76
    virtual void stopPlaying(VideoType type) = 0;                                                  // 77
    virtual Optional<PlayingState> getPlayingState(VideoType type) = 0;                            // 78
    virtual Veyr_ErrorCode createProfile(const std::string& name) = 0;                             // 79
    // Both names have the same type, so exchanging them compiles; the old name comes first.
    virtual Veyr_ErrorCode renameProfile(const std::string& oldName, const std::string& newName) = 0; // 80
    virtual Veyr_ErrorCode deleteProfile(const std::string& name) = 0;                             // 81
    // The vector and its strings are filled on one side of the interface and freed on the other,
    // so both sides must use compatible standard library types and the same allocator.
    virtual Veyr_ErrorCode listProfiles(std::vector<std::string>& names) = 0;                      // 82
    virtual Veyr_ErrorCode setCurrentProfile(const std::string& name) = 0;                         // 83
    virtual Veyr_ErrorCode getCurrentProfile(std::string& name) = 0;                               // 84
    virtual Veyr_ErrorCode getProfileDataPath(const std::string& name, std::string& path) = 0;     // 85
    // Has the same return type as alm() but a place of its own, so neither can be removed in
    // favour of the other without shifting later operations.
    virtual AppLifecycleManager& appLifecycleManager() = 0;                                        // 86
    // The handle is going: from now on a request gives up a reply that has not come within a
    // short grace, so that a call still waiting on another thread returns and lets go of the
    // object. Any thread; calling it again changes nothing.
    virtual void beginClosing() = 0;                                                               // 87
};

} // namespace Veyr
