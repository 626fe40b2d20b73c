// A stand-in for the headset object behind a handle, for the frame cases that the real object
// cannot be made to show (an operation that throws, exact arguments, fixed profile answers).
// The end-to-end tests use the real headset against the simulated service.
#pragma once

#include "client/headset/ClientHeadset.h"
#include "client/capi/HandleRegistry.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace VeyrTest {

using namespace Veyr;

// Each override first passes its own name to note, which records the call and may throw, and only
// then stores arguments, fills results and returns a preset answer. A test sets the public answer
// fields, drives the code that holds the headset, then reads the last fields and calls(). Because
// note comes first, an operation made to throw is still listed in calls() but leaves the last
// fields and the caller's output arguments as they were. The mutex covers the call list alone, so
// the plain fields have to be set and read while no other thread is using the stub.
class StubHeadset final : public ClientHeadset {
public:
    // What every operation returns; throwIn names an operation that throws instead.
    Veyr_ErrorCode code = Veyr_ErrorCode_None;
    // Returned by waitForNextEyeFrame alone, so a test can make the wait fail while the fetch that
    // goes with it still returns code, or the other way round.
    Veyr_ErrorCode waitCode = Veyr_ErrorCode_None;
    // The answer of the operations that return bool: isRegistered, the update and remove calls for
    // objects and cameras, and isEyeTrackingReceivingImages. Nothing registered is remembered, so
    // it holds for whatever id or capabilities are asked about.
    bool found = true;
    // Has to equal the method's name exactly as that method passes it to note, for example
    // "getGazeVector". It holds one name at a time, and that operation throws on every call until
    // the field is changed.
    std::string throwIn;
    // Both an answer and a record: getGazeCastPolicy returns it and setGazeCastPolicy overwrites
    // it, so a test can preset it or check what was set.
    Veyr_GazeCastPolicy policy = Veyr_GazeCastPolicy_EitherEyeValid;
    // Copied out whole by listProfiles. createProfile, renameProfile and deleteProfile do not
    // alter it, so the list stays as the test wrote it.
    std::vector<std::string> profiles;
    // Given out by getCurrentProfile; setCurrentProfile leaves it unchanged.
    std::string currentProfile;
    std::string dataPath;

    // What the operations received.
    Veyr_Eye lastEye = Veyr_Eye_Left;
    // Written by registerCapabilities only; unregisterCapabilities records its name but not its
    // argument.
    Veyr_ClientCapabilities lastCapabilities{};
    // Starts as true, so finding false here proves that a registration passed false.
    bool lastPassive = true;
    Veyr_CalibrationOptions lastOptions{};
    float lastTimeStep = 0.f;
    bool lastTargetVisible = false;
    // Starts at -1, which lets a test tell a passed 0 from no call at all.
    int lastIntData = -1;
    // Shared by createProfile, renameProfile and getProfileDataPath, the latest call winning.
    // deleteProfile and setCurrentProfile do not write it, so after them it still holds an earlier
    // name.
    std::string lastName;
    // The very pointer given to fetchEyeTrackingData, kept so that a test can check which address,
    // or null, was passed on. It is not owned and may outlive what it points to, so compare it
    // rather than read through it. fetchPoseData does not write it.
    Veyr_FrameTimestamp* lastTimestamp = nullptr;

    // Names in the order the calls were recorded, repeats included.
    std::vector<std::string> calls() const
    {
        // The copy is made under the lock, so a caller can walk the result while another thread is
        // still adding calls.
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    // clang-format off
    ClientType clientType() const override
    { note("clientType"); return {}; }
    // A reference has to refer to some object and the stub has none to give, so this ends in a
    // throw whatever throwIn says. With throwIn set to "alm", note throws its runtime_error first
    // and the logic_error is not reached.
    AppLifecycleManager& alm() override
    { note("alm"); throw std::logic_error("StubHeadset has no alm"); }
    void registerCapabilities(Veyr_ClientCapabilities capabilities, bool passive) override
    { note("registerCapabilities"); lastCapabilities = capabilities; lastPassive = passive; }
    void unregisterCapabilities(Veyr_ClientCapabilities /*capabilities*/) override
    { note("unregisterCapabilities"); }
    bool isRegistered(Veyr_ClientCapabilities /*capabilities*/) const override
    { note("isRegistered"); return found; }
    Veyr_ErrorCode checkSoftwareVersions() override
    { note("checkSoftwareVersions"); return code; }
    // The output argument is left untouched here and in the other getters that leave its name
    // commented out. With code at None the caller sees success along with whatever value it had
    // put there itself.
    Veyr_ErrorCode getSoftwareVersions(Veyr_Versions& /*versions*/) override
    { note("getSoftwareVersions"); return code; }
    Veyr_ErrorCode getSystemHealth(SystemHealth& /*health*/) override
    { note("getSystemHealth"); return code; }
    Veyr_ErrorCode isHardwareConnected(bool& /*connected*/) override
    { note("isHardwareConnected"); return code; }
    Veyr_ErrorCode isHardwareReady(bool& /*ready*/) override
    { note("isHardwareReady"); return code; }
    Veyr_ErrorCode isMotionReady(bool& /*ready*/) override
    { note("isMotionReady"); return code; }
    Veyr_ErrorCode getHardwareInfo(Veyr_HeadsetHardwareInfo& /*info*/) override
    { note("getHardwareInfo"); return code; }
    Veyr_ErrorCode isEyeTrackingEnabled(bool& /*enabled*/) override
    { note("isEyeTrackingEnabled"); return code; }
    Veyr_ErrorCode isEyeTrackingReady(bool& /*ready*/) override
    { note("isEyeTrackingReady"); return code; }
    Veyr_ErrorCode isPositionReady(bool& /*ready*/) override
    { note("isPositionReady"); return code; }
    Veyr_ErrorCode fetchEyeTrackingData(Veyr_FrameTimestamp* timestamp) override
    { note("fetchEyeTrackingData"); lastTimestamp = timestamp; return code; }
    // The one operation that returns waitCode instead of code.
    Veyr_ErrorCode waitForNextEyeFrame() override
    { note("waitForNextEyeFrame"); return waitCode; }
    Veyr_ErrorCode getCombinedGazeRay(Veyr_Ray& /*ray*/) override
    { note("getCombinedGazeRay"); return code; }
    Veyr_ErrorCode getCombinedGazeDepth(float& /*depth*/) override
    { note("getCombinedGazeDepth"); return code; }
    Veyr_ErrorCode getEyeState(Veyr_Eye /*eye*/, Veyr_EyeState& /*state*/) override
    { note("getEyeState"); return code; }
    Veyr_ErrorCode getEyeballRadius(Veyr_Eye /*eye*/, float& /*radius*/) override
    { note("getEyeballRadius"); return code; }
    Veyr_ErrorCode getEyeTorsion(Veyr_Eye /*eye*/, float& /*torsion*/) override
    { note("getEyeTorsion"); return code; }
    Veyr_ErrorCode getEyesImageData(Veyr_BitmapImage& /*image*/) override
    { note("getEyesImageData"); return code; }
    Veyr_ErrorCode getEyeShape(Veyr_Eye /*eye*/, Veyr_EyeShape& /*shape*/) override
    { note("getEyeShape"); return code; }
    Veyr_ErrorCode getPupilShape(Veyr_Eye /*eye*/, Veyr_PupilShape& /*shape*/) override
    { note("getPupilShape"); return code; }
    // The x component tells the eyes apart: the left eye gives (-1, 0, 1) and any other value
    // gives (1, 0, 1), so swapped eyes show up in the result as well as in lastEye. The vector is
    // written even when code is an error.
    Veyr_ErrorCode getGazeVector(Veyr_Eye eye, Veyr_Vec3& gaze) override
    { note("getGazeVector"); lastEye = eye; gaze = Veyr_Vec3{eye == Veyr_Eye_Left ? -1.f : 1.f, 0.f, 1.f}; return code; }
    Veyr_ErrorCode getGazeScreenPositionCombined(Veyr_Vec2& /*position*/) override
    { note("getGazeScreenPositionCombined"); return code; }
    Veyr_ErrorCode getGazeScreenPosition(Veyr_Eye /*eye*/, Veyr_Vec2& /*position*/) override
    { note("getGazeScreenPosition"); return code; }
    Veyr_ErrorCode getIrisRadius(Veyr_Eye /*eye*/, float& /*radius*/) override
    { note("getIrisRadius"); return code; }
    Veyr_ErrorCode getPupilRadius(Veyr_Eye /*eye*/, float& /*radius*/) override
    { note("getPupilRadius"); return code; }
    Veyr_ErrorCode getUserIPD(float& /*ipd*/) override
    { note("getUserIPD"); return code; }
    Veyr_ErrorCode getUserIOD(float& /*iod*/) override
    { note("getUserIOD"); return code; }
    Veyr_ErrorCode hasHmdAdjustmentGuiTimeout(bool& /*timedOut*/) override
    { note("hasHmdAdjustmentGuiTimeout"); return code; }
    Veyr_ErrorCode isHmdAdjustmentGuiVisible(bool& /*visible*/) override
    { note("isHmdAdjustmentGuiVisible"); return code; }
    Veyr_ErrorCode isUserPresent(bool& /*present*/) override
    { note("isUserPresent"); return code; }
    Veyr_ErrorCode isUserShiftingAttention(bool& /*shifting*/) override
    { note("isUserShiftingAttention"); return code; }
    Veyr_ErrorCode isEyeTrackingCalibrated(bool& /*calibrated*/) override
    { note("isEyeTrackingCalibrated"); return code; }
    // Writes true whatever code is, so a caller that starts from false can see that the answer
    // reached it.
    Veyr_ErrorCode isEyeTrackingCalibratedForGlasses(bool& calibrated) override
    { note("isEyeTrackingCalibratedForGlasses"); calibrated = true; return code; }
    Veyr_ErrorCode isEyeTrackingCalibrating(bool& /*calibrating*/) override
    { note("isEyeTrackingCalibrating"); return code; }
    Veyr_ErrorCode startEyeTrackingCalibration(const Veyr_CalibrationOptions& options) override
    { note("startEyeTrackingCalibration"); lastOptions = options; return code; }
    Veyr_ErrorCode stopEyeTrackingCalibration() override
    { note("stopEyeTrackingCalibration"); return code; }
    Veyr_ErrorCode getEyeTrackingCalibrationState(Veyr_CalibrationState& /*state*/) override
    { note("getEyeTrackingCalibrationState"); return code; }
    // Keeps all three inputs for exact comparison and sets only the state member of outData; its
    // other members stay as the caller left them.
    Veyr_ErrorCode tickEyeTrackingCalibration(float timeStep, bool targetVisible, int intData, Veyr_CalibrationData& outData) override
    { note("tickEyeTrackingCalibration"); lastTimeStep = timeStep; lastTargetVisible = targetVisible; lastIntData = intData; outData.state = Veyr_CalibrationState_CollectingData; return code; }
    Veyr_ErrorCode turnOnEyeLEDs() override
    { note("turnOnEyeLEDs"); return code; }
    Veyr_ErrorCode turnOffEyeLEDs() override
    { note("turnOffEyeLEDs"); return code; }
    Veyr_ErrorCode getEyeLEDBrightnessInfo(EyeLEDBrightnessInfo& /*info*/) override
    { note("getEyeLEDBrightnessInfo"); return code; }
    Veyr_ErrorCode setEyeLEDBrightness(Stereo<NormalizedIntensity> /*brightness*/) override
    { note("setEyeLEDBrightness"); return code; }
    Veyr_ErrorCode tareOrientationSensor() override
    { note("tareOrientationSensor"); return code; }
    Veyr_ErrorCode tarePositionSensors() override
    { note("tarePositionSensors"); return code; }
    Veyr_ErrorCode turnOnPositionTrackingLEDs() override
    { note("turnOnPositionTrackingLEDs"); return code; }
    Veyr_ErrorCode turnOffPositionTrackingLEDs() override
    { note("turnOffPositionTrackingLEDs"); return code; }
    Veyr_ErrorCode fetchPoseData(Veyr_FrameTimestamp* /*timestamp*/) override
    { note("fetchPoseData"); return code; }
    Veyr_ErrorCode getHMDPose(Veyr_Pose& /*pose*/) override
    { note("getHMDPose"); return code; }
    Veyr_ErrorCode getPoseByIndex(int /*index*/, Veyr_Pose& /*pose*/) override
    { note("getPoseByIndex"); return code; }
    Veyr_ErrorCode getPositionImageData(Veyr_BitmapImage& /*image*/) override
    { note("getPositionImageData"); return code; }
    Veyr_ErrorCode getRenderIOD(float& /*iod*/) override
    { note("getRenderIOD"); return code; }
    // The matrix pointers are not read or written here, so null is accepted for either one; the
    // same goes for the other matrix and projection calls.
    Veyr_ErrorCode getProjectionMatricesLH(float /*nearPlane*/, float /*farPlane*/, Veyr_Matrix44* /*left*/, Veyr_Matrix44* /*right*/) override
    { note("getProjectionMatricesLH"); return code; }
    Veyr_ErrorCode getProjectionMatricesRH(float /*nearPlane*/, float /*farPlane*/, Veyr_Matrix44* /*left*/, Veyr_Matrix44* /*right*/) override
    { note("getProjectionMatricesRH"); return code; }
    Veyr_ErrorCode getRawProjectionValues(Veyr_ProjectionParams* /*left*/, Veyr_ProjectionParams* /*right*/) override
    { note("getRawProjectionValues"); return code; }
    Veyr_ErrorCode getEyeToHeadMatrices(Veyr_Matrix44* /*left*/, Veyr_Matrix44* /*right*/) override
    { note("getEyeToHeadMatrices"); return code; }
    Veyr_ErrorCode getGazedObjectId(int& /*id*/) override
    { note("getGazedObjectId"); return code; }
    Veyr_ErrorCode registerObject(const Veyr_GazableObject& /*object*/) override
    { note("registerObject"); return code; }
    bool updateObject(int /*id*/, const Veyr_ObjectPose& /*pose*/) override
    { note("updateObject"); return found; }
    bool removeObject(int /*id*/) override
    { note("removeObject"); return found; }
    Veyr_ErrorCode registerCamera(const Veyr_CameraObject& /*camera*/) override
    { note("registerCamera"); return code; }
    bool updateCamera(int /*id*/, const Veyr_ObjectPose& /*pose*/) override
    { note("updateCamera"); return found; }
    bool removeCamera(int /*id*/) override
    { note("removeCamera"); return found; }
    Veyr_GazeCastPolicy getGazeCastPolicy() override
    { note("getGazeCastPolicy"); return policy; }
    // The parameter hides the member of the same name, so this-> is needed; without it the
    // parameter would be assigned to itself and the getter would keep its old answer.
    void setGazeCastPolicy(Veyr_GazeCastPolicy policy) override
    { note("setGazeCastPolicy"); this->policy = policy; }
    VeyrPublic::Result<std::array<float, 16>> getEyesPosition() override
    { note("getEyesPosition"); return {}; }
    bool isEyeTrackingReceivingImages() override
    { note("isEyeTrackingReceivingImages"); return found; }
    void startRecording(VideoType /*type*/, RecordingOptions /*options*/) override
    { note("startRecording"); }
    void stopRecording(VideoType /*type*/) override
    { note("stopRecording"); }
    Optional<RecordingState> getRecordingState(VideoType /*type*/) override
    { note("getRecordingState"); return {}; }
    void startPlaying(VideoType /*type*/, std::string /*fileName*/, bool /*flag*/) override
    { note("startPlaying"); }
    void pausePlaying(VideoType /*type*/) override
    { note("pausePlaying"); }
    void stopPlaying(VideoType /*type*/) override
    { note("stopPlaying"); }
    Optional<PlayingState> getPlayingState(VideoType /*type*/) override
    { note("getPlayingState"); return {}; }
    Veyr_ErrorCode createProfile(const std::string& name) override
    { note("createProfile"); lastName = name; return code; }
    // Joins both names so that one field shows their order: renaming "a" to "b" leaves "a>b",
    // while swapped arguments would leave "b>a".
    Veyr_ErrorCode renameProfile(const std::string& oldName, const std::string& newName) override
    { note("renameProfile"); lastName = oldName + ">" + newName; return code; }
    Veyr_ErrorCode deleteProfile(const std::string& /*name*/) override
    { note("deleteProfile"); return code; }
    Veyr_ErrorCode listProfiles(std::vector<std::string>& names) override
    { note("listProfiles"); names = profiles; return code; }
    Veyr_ErrorCode setCurrentProfile(const std::string& /*name*/) override
    { note("setCurrentProfile"); return code; }
    Veyr_ErrorCode getCurrentProfile(std::string& name) override
    { note("getCurrentProfile"); name = currentProfile; return code; }
    // Records the name asked for, but the path is the same preset one for every name.
    Veyr_ErrorCode getProfileDataPath(const std::string& name, std::string& path) override
    { note("getProfileDataPath"); lastName = name; path = dataPath; return code; }
    AppLifecycleManager& appLifecycleManager() override
    { note("appLifecycleManager"); throw std::logic_error("StubHeadset has no appLifecycleManager"); }
    // Does not go through note, so it is missing from calls() and throwIn cannot make it throw.
    void beginClosing() override {}
    // clang-format on

private:
    // Const because const operations such as clientType and isRegistered call it too, which is why
    // the list and its mutex are mutable.
    void note(const char* name) const
    {
        {
            // The inner block ends the lock before the throw check, so the mutex guards only the
            // append and is already free when an exception leaves.
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(name);
        }
        // Compares the text, since throwIn is a std::string, not the pointers. The call is already
        // in the list by now, so a test can see that the operation was reached before it failed.
        if (throwIn == name)
            throw std::runtime_error(std::string("stub failure in ") + name);
    }

    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

} // namespace VeyrTest
