// The one implementation of the headset object. Internal to the headset client: the public
// interface layer sees only ClientHeadset.
#pragma once

#include "client/headset/ClientHeadset.h"
#include "client/headset/HeadsetCapability.h"
#include "client/headset/HeadsetHeartbeat.h"
#include "client/headset/RecordLock.h"
#include "client/gaze/ObjectRegistry.h"
#include "client/headset/SharedMemRecords.h"
#include "ServerClientCommon/RemoteRequester.h"
#include "ServerClientCommon/VeyrRPC.pb.h"
#include "common/Exclusive.h"
#include "common/SoftwareVersion.h"
#include "common/TextBuilder.h"
#include "common/VeyrSyncSignal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace Veyr {

// The public capability bits, as one mask.
using ClientCapabilityMask = uint32_t;

// The service-side capabilities that a set of public capabilities asks for; other public bits
// are ignored.
HeadsetCapabilities getHeadsetCaps(ClientCapabilityMask capabilities, ClientType type);

// Data that comes with Data_LowAccuracy is still answered.
inline bool isUsable(Veyr_ErrorCode error)
{
    return error == Veyr_ErrorCode_None || error == Veyr_ErrorCode_Data_LowAccuracy;
}

// How a headset object's log lines name it: "ClientHeadset(<address>)".
struct HeadsetLogName {
    const void* address;
};

namespace Details {
void append(TextBuilder& b, HeadsetLogName name);
} // namespace Details

// Owned by its creator (make / makeWithoutALM). Requests run on the caller's thread; the
// heartbeat thread meets callers only in HeartbeatSharedData. The destructor returns without
// waiting for the heartbeat thread, which the lifecycle manager joins.
class ClientHeadsetImpl final : public ClientHeadset {
public:
    // alm null: the process-wide partial manager, kept alive by the object.
    ClientHeadsetImpl(AppLifecycleManager* alm, Veyr_ClientCapabilities capabilities, ClientType type);
    ~ClientHeadsetImpl() override;
    ClientHeadsetImpl(const ClientHeadsetImpl&) = delete;
    ClientHeadsetImpl& operator=(const ClientHeadsetImpl&) = delete;

    // Every capability from EyeTracking up to PupilShape except DirectScreenAccess.
    static constexpr ClientCapabilityMask eyeTrackingCaps =
        Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_GazeDepth | Veyr_ClientCapabilities_UserPresence
        | Veyr_ClientCapabilities_UserAttentionShift | Veyr_ClientCapabilities_UserIOD | Veyr_ClientCapabilities_UserIPD
        | Veyr_ClientCapabilities_EyeTorsion | Veyr_ClientCapabilities_EyeShape | Veyr_ClientCapabilities_EyesImage
        | Veyr_ClientCapabilities_EyeballRadius | Veyr_ClientCapabilities_IrisRadius
        | Veyr_ClientCapabilities_PupilRadius | Veyr_ClientCapabilities_GazedObjectDetection
        | Veyr_ClientCapabilities_PupilShape;
    static constexpr ClientCapabilityMask poseCaps = Veyr_ClientCapabilities_OrientationTracking
                                                     | Veyr_ClientCapabilities_PositionTracking
                                                     | Veyr_ClientCapabilities_PositionImage;
    // Time-out of a request still queued unsent; a sent request waits for its reply.
    static constexpr std::chrono::milliseconds requestTimeout{100};
    static constexpr std::chrono::milliseconds heartbeatPeriod{500};
    static constexpr int32_t protocolVersion = 21;

    // Registration (ClientHeadsetImpl.cpp).
    ClientType clientType() const override;
    AppLifecycleManager& alm() override;
    void registerCapabilities(Veyr_ClientCapabilities capabilities, bool passive) override;
    void unregisterCapabilities(Veyr_ClientCapabilities capabilities) override;
    bool isRegistered(Veyr_ClientCapabilities capabilities) const override;
    AppLifecycleManager& appLifecycleManager() override;
    void beginClosing() override;

    // Commands (ClientHeadsetCommands.cpp).
    Veyr_ErrorCode checkSoftwareVersions() override;
    Veyr_ErrorCode getSoftwareVersions(Veyr_Versions& versions) override;
    Veyr_ErrorCode getHardwareInfo(Veyr_HeadsetHardwareInfo& info) override;
    Veyr_ErrorCode startEyeTrackingCalibration(const Veyr_CalibrationOptions& options) override;
    Veyr_ErrorCode stopEyeTrackingCalibration() override;
    // intData goes to the service as it is; the C interface passes 0.
    Veyr_ErrorCode tickEyeTrackingCalibration(float timeStep, bool targetVisible, int intData,
                                              Veyr_CalibrationData& outData) override;
    Veyr_ErrorCode turnOnEyeLEDs() override;
    Veyr_ErrorCode turnOffEyeLEDs() override;
    Veyr_ErrorCode getEyeLEDBrightnessInfo(EyeLEDBrightnessInfo& info) override;
    Veyr_ErrorCode setEyeLEDBrightness(Stereo<NormalizedIntensity> brightness) override;
    Veyr_ErrorCode tareOrientationSensor() override;
    Veyr_ErrorCode tarePositionSensors() override;
    Veyr_ErrorCode turnOnPositionTrackingLEDs() override;
    Veyr_ErrorCode turnOffPositionTrackingLEDs() override;
    void startRecording(VideoType type, RecordingOptions options) override;
    void stopRecording(VideoType type) override;
    Optional<RecordingState> getRecordingState(VideoType type) override;
    void startPlaying(VideoType type, std::string fileName, bool flag) override;
    void pausePlaying(VideoType type) override;
    void stopPlaying(VideoType type) override;
    Optional<PlayingState> getPlayingState(VideoType type) override;
    Veyr_ErrorCode createProfile(const std::string& name) override;
    Veyr_ErrorCode renameProfile(const std::string& oldName, const std::string& newName) override;
    Veyr_ErrorCode deleteProfile(const std::string& name) override;
    Veyr_ErrorCode listProfiles(std::vector<std::string>& names) override;
    Veyr_ErrorCode setCurrentProfile(const std::string& name) override;
    Veyr_ErrorCode getCurrentProfile(std::string& name) override;
    Veyr_ErrorCode getProfileDataPath(const std::string& name, std::string& path) override;

    // Eye-tracking queries (ClientHeadsetEyeTracking.cpp).
    Veyr_ErrorCode fetchEyeTrackingData(Veyr_FrameTimestamp* timestamp) override;
    Veyr_ErrorCode waitForNextEyeFrame() override;
    Veyr_ErrorCode getCombinedGazeRay(Veyr_Ray& ray) override;
    Veyr_ErrorCode getCombinedGazeDepth(float& depth) override;
    Veyr_ErrorCode getEyeState(Veyr_Eye eye, Veyr_EyeState& state) override;
    Veyr_ErrorCode getEyeballRadius(Veyr_Eye eye, float& radius) override;
    Veyr_ErrorCode getEyeTorsion(Veyr_Eye eye, float& torsion) override;
    Veyr_ErrorCode getEyesImageData(Veyr_BitmapImage& image) override;
    Veyr_ErrorCode getEyeShape(Veyr_Eye eye, Veyr_EyeShape& shape) override;
    Veyr_ErrorCode getPupilShape(Veyr_Eye eye, Veyr_PupilShape& shape) override;
    Veyr_ErrorCode getGazeVector(Veyr_Eye eye, Veyr_Vec3& gaze) override;
    Veyr_ErrorCode getGazeScreenPositionCombined(Veyr_Vec2& position) override;
    Veyr_ErrorCode getGazeScreenPosition(Veyr_Eye eye, Veyr_Vec2& position) override;
    Veyr_ErrorCode getIrisRadius(Veyr_Eye eye, float& radius) override;
    Veyr_ErrorCode getPupilRadius(Veyr_Eye eye, float& radius) override;
    Veyr_ErrorCode getUserIPD(float& ipd) override;
    Veyr_ErrorCode getUserIOD(float& iod) override;
    Veyr_ErrorCode hasHmdAdjustmentGuiTimeout(bool& timedOut) override;
    Veyr_ErrorCode isHmdAdjustmentGuiVisible(bool& visible) override;
    Veyr_ErrorCode isUserPresent(bool& present) override;
    Veyr_ErrorCode isUserShiftingAttention(bool& shifting) override;
    Veyr_ErrorCode isEyeTrackingCalibrated(bool& calibrated) override;
    Veyr_ErrorCode isEyeTrackingCalibratedForGlasses(bool& calibrated) override;
    Veyr_ErrorCode isEyeTrackingCalibrating(bool& calibrating) override;
    Veyr_ErrorCode getEyeTrackingCalibrationState(Veyr_CalibrationState& state) override;
    Veyr_ErrorCode getGazedObjectId(int& id) override;
    Veyr_ErrorCode registerObject(const Veyr_GazableObject& object) override;
    bool updateObject(int id, const Veyr_ObjectPose& pose) override;
    bool removeObject(int id) override;
    Veyr_ErrorCode registerCamera(const Veyr_CameraObject& camera) override;
    bool updateCamera(int id, const Veyr_ObjectPose& pose) override;
    bool removeCamera(int id) override;
    Veyr_GazeCastPolicy getGazeCastPolicy() override;
    void setGazeCastPolicy(Veyr_GazeCastPolicy policy) override;
    VeyrPublic::Result<std::array<float, 16>> getEyesPosition() override;

    // Pose, status and geometry queries (ClientHeadsetPose.cpp).
    Veyr_ErrorCode getSystemHealth(SystemHealth& health) override;
    Veyr_ErrorCode isHardwareConnected(bool& connected) override;
    Veyr_ErrorCode isHardwareReady(bool& ready) override;
    Veyr_ErrorCode isMotionReady(bool& ready) override;
    Veyr_ErrorCode isEyeTrackingEnabled(bool& enabled) override;
    Veyr_ErrorCode isEyeTrackingReady(bool& ready) override;
    Veyr_ErrorCode isPositionReady(bool& ready) override;
    Veyr_ErrorCode fetchPoseData(Veyr_FrameTimestamp* timestamp) override;
    Veyr_ErrorCode getHMDPose(Veyr_Pose& pose) override;
    Veyr_ErrorCode getPoseByIndex(int index, Veyr_Pose& pose) override;
    Veyr_ErrorCode getPositionImageData(Veyr_BitmapImage& image) override;
    Veyr_ErrorCode getRenderIOD(float& iod) override;
    Veyr_ErrorCode getProjectionMatricesLH(float nearPlane, float farPlane, Veyr_Matrix44* left,
                                           Veyr_Matrix44* right) override;
    Veyr_ErrorCode getProjectionMatricesRH(float nearPlane, float farPlane, Veyr_Matrix44* left,
                                           Veyr_Matrix44* right) override;
    Veyr_ErrorCode getRawProjectionValues(Veyr_ProjectionParams* left, Veyr_ProjectionParams* right) override;
    Veyr_ErrorCode getEyeToHeadMatrices(Veyr_Matrix44* left, Veyr_Matrix44* right) override;
    bool isEyeTrackingReceivingImages() override;

    // The one request primitive (ClientHeadsetImpl.cpp). Fills the fields every request
    // carries into the given command (or a scratch one), sends it and waits: Connect_NotConnected
    // when it was still queued unsent after 100 ms, else the reply's errorCode, UnknownError for
    // a bare Error flag, or None. Throws "Unable to serialize string", "Unable to parse response", or the failure
    // that ended the exchange. Any thread.
    Veyr_ErrorCode pollingNetworkRequest(ServiceCommand::Operation op, ServerResponse* reply = nullptr,
                                         ServiceCommand* command = nullptr);

    // One heartbeat pass (HeadsetHeartbeat.cpp); the caller holds the heartbeat-info lock for
    // the whole pass. Never throws: a failed pass is logged and gives UnknownError.
    Veyr_ErrorCode sendHeartbeat(Exclusive<HeartbeatInfo>::LockType& info);
    // Body of "ClientHeartbeatThread". By reference, so that the data stays with the thread's
    // start argument while the thread outlives the headset (see the requester's time-out thread).
    static void heartbeatThread(const std::shared_ptr<HeartbeatSharedData>& data);

    // Record copies out of the slots (HeadsetHeartbeat.cpp), for HeadsetState_2 and
    // Metrics_1: the slot's error with a default record, or None with a copy.
    template <class Record>
    VeyrPublic::Result<Record> fetchSharedMem();
    // For ETResults_2 and Poses_1: the slot's error with the record untouched, or None with a
    // copy.
    template <class Record>
    Veyr_ErrorCode fetchSharedMem(Record& record);
    // For SharedMem::EyeImage and SharedMem::PositionImage: up to three copies until one is
    // complete; Data_Unreadable when none was. The image's error field is not set here: the caller
    // stores the result there.
    template <class Image>
    Veyr_ErrorCode getSharedImage(Image& image);
    // Frees what makeImageBuffer allocated.
    struct PageFree {
        void operator()(void* image) const noexcept { std::free(image); }
    };
    template <class Image>
    using ImagePtr = std::unique_ptr<Image, PageFree>;
    // A client image buffer: zero-filled, trailingCheck 1 (never passes the check unfilled).
    // It starts a page, as the service's region does: the C library's copy of a few hundred
    // kilobytes between different page offsets ran at two thirds of its speed between equal
    // ones. Throws std::bad_alloc.
    template <class Image>
    static ImagePtr<Image> makeImageBuffer();

    // The eye-frame signal. A waiter keeps its own reference, so the heartbeat replacing the
    // signal never destroys it under the wait. Any thread.
    std::shared_ptr<VeyrSyncSignal> eyeFrameSync();
    void setEyeFrameSync(std::shared_ptr<VeyrSyncSignal> signal);

    bool isInternal() const { return clientType_ != ClientType::Application; }
    HeadsetLogName logName() const { return {this}; }
    const std::string& clientGuid() const { return clientGuid_; }
    // For tests and diagnostics.
    std::shared_ptr<HeartbeatSharedData> heartbeatData() const { return heartbeatData_; }

    // What the queries answer before the first fetch.
    static SharedMem::ETResults_2 initialETResults();
    static SharedMem::Poses_1 initialPoses();

private:
    // Eye-tracking, pose and status queries: private helpers of those files go here.
    bool hasCapability(ClientCapabilityMask capability) const
    {
        return (capabilities_.load(std::memory_order_relaxed) & capability) != 0;
    }
    // The common rule of the eye-data getters: null with the error to return (API_NotRegistered
    // without the capability, the cache's error when it is not usable), else the cached record.
    const SharedMem::ETResults_2* eyeRecordFor(ClientCapabilityMask capability, Veyr_ErrorCode& error) const;
    // Runs the gaze cast on the cached record when the policy asks for it; the caller holds
    // the eye-record lock.
    void updateGazedObject();

    // The records every fetch copies sit at the start of a page, as their regions do. A copy
    // between nearby but different page offsets runs several times slower (the processor takes
    // the copy's loads for reads of its own earlier stores), which made the fetch cost depend
    // on where the heap happened to place the headset.
    template <class Record>
    struct alignas(4096) PageAlignedResult {
        Record value;
        Veyr_ErrorCode error;
    };

    // An image that fetches copy out of the service's region, made by the first of them.
    // Threads fetching at once take turns: the making, each copy and each look at the result
    // happen under the image's own lock, so no thread frees or tears an image another is using.
    template <class Image>
    struct ImageBuffer {
        std::mutex lock;
        ImagePtr<Image> image;
    };
    // Copies the service's image into the buffer and stores the outcome in its error field,
    // which is returned; the frame number and stamp go to timestamp when given.
    template <class Image>
    Veyr_ErrorCode refreshImage(ImageBuffer<Image>& buffer, Veyr_FrameTimestamp* timestamp = nullptr)
    {
        std::lock_guard<std::mutex> hold(buffer.lock);
        if (!buffer.image)
            buffer.image = makeImageBuffer<Image>();
        Image& image = *buffer.image;
        const Veyr_ErrorCode error = getSharedImage(image);
        image.error = error;
        if (timestamp) {
            timestamp->id = image.frameNumber;
            timestamp->timestamp = image.timestamp;
        }
        return error;
    }
    // The body of both fetches. With the image the only capability of the fetch's kind, the
    // image alone; else the record into its cache under the cache's lock, then afterCopy (given
    // the registered capabilities) still under the lock, and the image too when registered.
    // Gives the error of the record, or of the image alone.
    template <class Record, class Image, class AfterCopy>
    Veyr_ErrorCode fetchInto(ClientCapabilityMask kindCaps, ClientCapabilityMask imageCap,
                             PageAlignedResult<Record>& cache, RecordLock& lock, ImageBuffer<Image>& image,
                             Veyr_FrameTimestamp* timestamp, AfterCopy&& afterCopy)
    {
        const ClientCapabilityMask capabilities = capabilities_.load(std::memory_order_relaxed);
        const ClientCapabilityMask kind = capabilities & kindCaps;
        if (kind == 0)
            return Veyr_ErrorCode_API_NotRegistered;
        if (kind == imageCap)
            return refreshImage(image, timestamp);

        Veyr_ErrorCode error;
        {
            std::lock_guard<RecordLock> hold(lock);
            // The record is copied straight into the cache; a failed fetch leaves it untouched.
            error = cache.error = fetchSharedMem(cache.value);
            if (timestamp && isUsable(error)) {
                timestamp->id = cache.value.frameId;
                timestamp->timestamp = cache.value.timestamp;
            }
            afterCopy(capabilities);
        }
        if (capabilities & imageCap)
            refreshImage(image);
        return error;
    }
    // The bitmap of the last copy: Data_NoUpdate before the first one, else that copy's error.
    template <class Image>
    static Veyr_ErrorCode describeImage(ImageBuffer<Image>& buffer, Veyr_BitmapImage& bitmap)
    {
        std::lock_guard<std::mutex> hold(buffer.lock);
        const Image* image = buffer.image.get();
        if (!image)
            return Veyr_ErrorCode_Data_NoUpdate;
        bitmap.timestamp = image->timestamp * 1000;
        bitmap.image.data = image->pixels;
        // The length comes from the service: never hand out more bytes than the buffer holds.
        bitmap.image.length = std::min<uint64_t>(image->length, sizeof image->pixels);
        return image->error;
    }

    std::shared_ptr<AppLifecycleManager> almOwner_;
    AppLifecycleManager* alm_;
    RemoteRequester requester_;
    Exclusive<std::shared_ptr<VeyrSyncSignal>> eyeFrameSync_;
    std::atomic<ClientCapabilityMask> capabilities_;
    std::shared_ptr<HeartbeatSharedData> heartbeatData_;
    std::string clientGuid_;
    ClientType clientType_;
    ImageBuffer<SharedMem::EyeImage> eyeImage_;
    ImageBuffer<SharedMem::PositionImage> positionImage_;
    PageAlignedResult<SharedMem::ETResults_2> etResults_;
    PageAlignedResult<SharedMem::Poses_1> poses_;
    VeyrPublic::Result<int32_t> gazedObject_;
    // Held by a fetch while it writes the eye-tracking record and the gazed object (the pose
    // record), so that fetches on several threads at once each leave a whole record. The
    // getters read without it: a fetch and the reads of its result belong to one thread.
    RecordLock eyeRecordLock_;
    RecordLock poseRecordLock_;
    ObjectRegistry objectRegistry_;
    std::atomic<Veyr_GazeCastPolicy> gazeCastPolicy_;

    // Set when the handle is destroyed or destruction starts, whichever comes first: from then
    // on a request gives up a reply that does not come within a short grace (steady-clock ticks
    // of the start in closingSince_, stored before the flag).
    std::atomic<bool> closing_{false};
    std::atomic<int64_t> closingSince_{0};
};

} // namespace Veyr
