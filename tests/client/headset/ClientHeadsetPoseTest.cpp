// Pose, status and geometry queries of the headset object over records the simulated service
// publishes: poses and their freshness, the standing position, the status answers and the
// health summary, and the geometry queries with their out-pointer checks.
// ctest-labels: threads
#include "client/headset/HeadsetQueryFixture.h"

#include "client/headset/MetricsModule.h"
#include "support/FreshProcess.h"

#include <cstdlib>
#include <limits>

using namespace Veyr;
using namespace VeyrTest;
using SharedMem::HeadsetState_2;
using SharedMem::Poses_1;

namespace {

// Checks a headset object's queries by having the simulated service publish edited records and
// comparing the answers with values worked out from those edits. A test gets a headset from
// ready() with the capabilities it needs, changes a record through a RecordScript or turns a
// region into an error with regionEntry(), then calls the query. Order matters for poses: they
// answer from what the last fetchPoseData() kept, so a new record shows only after another fetch.
// Status, health and geometry queries pick up a change without such a call. Where a query must
// fail, a Probe as the out parameter shows whether anything was written.
constexpr uint32_t kPoseCaps = Veyr_ClientCapabilities_OrientationTracking | Veyr_ClientCapabilities_PositionTracking;

// Gives nearly every field its own number, so a swapped or skipped field in the conversion shows
// up as a wrong value. The record's timestamp and poseTimestamp differ on purpose: the first comes
// back from the fetch, the second in the pose.
void plantPoses(Poses_1& r)
{
    r.frameId = 99;
    r.timestamp = 1234;
    r.poseTimestamp = 5678;
    auto& head = r.slots[0];
    head.orientation = {0.1f, 0.2f, 0.3f, 0.9f};
    head.position = {1.0f, 2.0f, 3.0f};
    head.velocity = {4.0f, 5.0f, 6.0f};
    head.acceleration = {7.0f, 8.0f, 9.0f};
    head.angularVelocity = {10.0f, 11.0f, 12.0f};
    head.angularAcceleration = {13.0f, 14.0f, 15.0f};
    head.tracked = 1;
    head.standingHeight = 0.5f;
    // Slot 1 is the untracked object that queries must refuse. Slot 2 is copied from the head only
    // after the head is complete, tracked flag included, and then gets its own position and height
    // so that a query answering with the wrong slot is noticed.
    r.slots[1].tracked = 0;
    r.slots[2] = head;
    r.slots[2].position = {-1.0f, 0.0f, 2.0f};
    r.slots[2].standingHeight = 0.25f;
}

std::vector<float> poseValues(const Veyr_Pose& p)
{
    // Reads 22 floats in one run: the quaternion's 4 and six vectors of 3. This relies on
    // Veyr_Pose keeping them contiguous from orientation on, without padding; a field added or
    // moved there changes what this returns and the expected lists that go with it.
    std::vector<float> v(reinterpret_cast<const float*>(&p.orientation),
                         reinterpret_cast<const float*>(&p.orientation) + 4 + 6 * 3);
    return v;
}

// Flattens in memory order, so element 4 * i + j is mat[i][j]; the expected lists below are
// written in that order.
std::vector<float> matrixValues(const Veyr_Matrix44& m) { return std::vector<float>(&m.mat[0][0], &m.mat[0][0] + 16); }

class ClientHeadsetPoseTest : public HeadsetQueryFixture {};

TEST_F(ClientHeadsetPoseTest, PosesComeFromTheFetchedRecord)
{
    // Both pose capabilities are registered, since without one of them the fetch and the pose
    // queries answer API_NotRegistered.
    ClientHeadsetImpl& h = ready(kPoseCaps);
    VeyrSim::RecordScript s;
    s.poses = plantPoses;
    script(s);

    Veyr_FrameTimestamp stamp{};
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchPoseData(&stamp));
    EXPECT_EQ(99u, stamp.id);
    EXPECT_EQ(1234u, stamp.timestamp);

    Veyr_Pose pose{};
    ASSERT_EQ(Veyr_ErrorCode_None, h.getHMDPose(pose));
    EXPECT_EQ(99u, pose.id);
    EXPECT_EQ(5678u, pose.timestamp);
    // Orientation, angular velocity and acceleration, position, standing position, velocity,
    // acceleration; the default offsets put the standing position 1 m above the standing height.
    EXPECT_TRUE(near({0.1f, 0.2f, 0.3f, 0.9f, 10, 11, 12, 13, 14, 15, 1, 2, 3, 1, 1.5f, 3, 4, 5, 6, 7, 8, 9},
                     poseValues(pose)))
        << joined(poseValues(pose));
    // No second fetch is needed for another index: one fetch serves all the slots. Slot 2 has x =
    // -1 and standing height 0.25, which the default 1 m floor offset raises to 1.25; its
    // position.y of 0 plays no part.
    ASSERT_EQ(Veyr_ErrorCode_None, h.getPoseByIndex(2, pose));
    EXPECT_EQ(-1.0f, pose.standingPosition.x);
    EXPECT_EQ(1.25f, pose.standingPosition.y);

    // Index 1 is the slot planted as untracked, while 3 and -1 lie outside the planted slots 0 to
    // 2. The caller gets the same error for both reasons, and its pose is left alone.
    for (int index : {1, 3, -1}) {
        Probe<Veyr_Pose> probe;
        EXPECT_EQ(Veyr_ErrorCode_Position_ObjectNotTracked, h.getPoseByIndex(index, probe.out())) << index;
        EXPECT_TRUE(probe.untouched()) << index;
    }

    // Data_LowAccuracy keeps the cache usable; another error is every pose query's answer.
    regionEntry(DataType::Poses, "error:1007");
    // The error entry takes effect on the pose queries only through this fetch, which reports the
    // low accuracy itself while the query after it still succeeds.
    EXPECT_EQ(Veyr_ErrorCode_Data_LowAccuracy, h.fetchPoseData(&stamp));
    EXPECT_EQ(Veyr_ErrorCode_None, h.getPoseByIndex(0, pose));
    regionEntry(DataType::Poses, "error:2006");
    // Recognisable values rather than zeros, so that the check on id below can tell that a failed
    // fetch leaves the caller's stamp as it was.
    stamp = {1, 2};
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.fetchPoseData(&stamp));
    EXPECT_EQ(1u, stamp.id);
    Probe<Veyr_Pose> probe;
    // No fetch comes between the failed one and this query, so the error must have been kept along
    // with the cached poses.
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.getHMDPose(probe.out()));
    EXPECT_TRUE(probe.untouched());
}

TEST_F(ClientHeadsetPoseTest, PoseStaysOnItsFrameUntilTheNextFetch)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_OrientationTracking);
    // A null stamp is allowed: the caller may fetch without wanting the frame's id and time.
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchPoseData(nullptr));
    Veyr_Pose first{}, again{}, next{};
    ASSERT_EQ(Veyr_ErrorCode_None, h.getHMDPose(first));
    const uint64_t published = service_->eyeFramesPosted();
    // Waits until the service has posted at least three more eye frames, as a sign that it has
    // moved on. Without this wait an unchanged pose would prove nothing, and the later check for a
    // greater id could meet the same frame again.
    ASSERT_TRUE(eventually([&] { return service_->eyeFramesPosted() > published + 2; }));
    ASSERT_EQ(Veyr_ErrorCode_None, h.getHMDPose(again));
    EXPECT_EQ(first.id, again.id);
    EXPECT_EQ(first.timestamp, again.timestamp);
    // Only this call moves the headset to a newer frame; both the id and the timestamp must then
    // have grown.
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchPoseData(nullptr));
    ASSERT_EQ(Veyr_ErrorCode_None, h.getHMDPose(next));
    EXPECT_GT(next.id, first.id);
    EXPECT_GT(next.timestamp, first.timestamp);
}

TEST_F(ClientHeadsetPoseTest, PoseQueriesNeedAPoseCapability)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeTracking);
    Veyr_Pose pose{};
    // The index is judged before the registration: 3 is refused as not tracked even though no pose
    // capability is registered, while the valid index 0 gets as far as API_NotRegistered.
    EXPECT_EQ(Veyr_ErrorCode_Position_ObjectNotTracked, h.getPoseByIndex(3, pose));
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.getPoseByIndex(0, pose));
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.fetchPoseData(nullptr));
    Veyr_BitmapImage image{};
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.getPositionImageData(image));
}

// The offsets are read once per process: read in a fresh one, so that the binary passes run whole.
// The offsets come from the store, where a new value can be written while the headset's threads
// run.
TEST_F(ClientHeadsetPoseTest, StandingOffsetsAreReadOnceFromTheConfiguration)
{
    inFreshProcess([&] {
        // The offsets must be in the store before the first pose is converted, because that first
        // read is the one kept.
        Config<ConfigKeys::positionTrackingCameraHorizOffset>::set(0.5f);
        Config<ConfigKeys::positionTrackingCameraFloorOffset>::set(0.25f);
        Config<ConfigKeys::positiontrackingCameraDepthOffset>::set(-2.0f);
        ClientHeadsetImpl& h = ready(kPoseCaps);
        VeyrSim::RecordScript s;
        s.poses = plantPoses;
        script(s);
        ASSERT_EQ(Veyr_ErrorCode_None, h.fetchPoseData(nullptr));
        Veyr_Pose pose{};
        ASSERT_EQ(Veyr_ErrorCode_None, h.getPoseByIndex(0, pose));
        // Each offset is added to its own axis: x is 1.0 + 0.5 = 1.5, y is the standing height 0.5
        // + 0.25 = 0.75, and z is 3.0 - 2.0 = 1.0.
        EXPECT_FLOAT_EQ(1.5f, pose.standingPosition.x);
        EXPECT_FLOAT_EQ(0.75f, pose.standingPosition.y);
        EXPECT_FLOAT_EQ(1.0f, pose.standingPosition.z);

        Config<ConfigKeys::positionTrackingCameraFloorOffset>::set(9.0f);
        // Confirms that the store really holds the new value. Had the offset been read again, y
        // would be 0.5 + 9 = 9.5, so the unchanged 0.75 below can only come from the value read
        // earlier.
        ASSERT_FLOAT_EQ(9.0f, Config<ConfigKeys::positionTrackingCameraFloorOffset>::value());
        ASSERT_EQ(Veyr_ErrorCode_None, h.getPoseByIndex(0, pose));
        EXPECT_FLOAT_EQ(0.75f, pose.standingPosition.y) << "kept for the life of the process";
    }, [&] {
        // The child ends before the fixture's destructor: its teardown, in the same order.
        headset_.reset();
        // The manager goes after the headset, which was built on a reference to it, and the
        // service goes last so that both can still reach it while they shut down.
        alm_.reset();
        service_.reset();
    });
}

// The status answers over one headset-state record: [connected, hardware ready, motion ready,
// eye tracking enabled, eye tracking ready, position ready, receiving images].
std::vector<bool> statusOf(ClientHeadset& h, Veyr_ErrorCode expectedConnectedError)
{
    // All start as false, so a query that succeeds without writing its answer fails the cases that
    // expect true.
    bool connected = false, hardware = false, motion = false, enabled = false, eye = false, position = false;
    // Only these two queries pass the fetch's own error on to the caller. The four after them turn
    // Data_LowAccuracy into None, which is why the expected code is a parameter for just this
    // pair.
    EXPECT_EQ(expectedConnectedError, h.isHardwareConnected(connected));
    EXPECT_EQ(expectedConnectedError, h.isHardwareReady(hardware));
    EXPECT_EQ(Veyr_ErrorCode_None, h.isMotionReady(motion));
    EXPECT_EQ(Veyr_ErrorCode_None, h.isEyeTrackingEnabled(enabled));
    EXPECT_EQ(Veyr_ErrorCode_None, h.isEyeTrackingReady(eye));
    EXPECT_EQ(Veyr_ErrorCode_None, h.isPositionReady(position));
    return {connected, hardware, motion, enabled, eye, position, h.isEyeTrackingReceivingImages()};
}

TEST_F(ClientHeadsetPoseTest, StatusQueriesReadAFreshHeadsetState)
{
    // Eye tracking has to be registered as well, or isEyeTrackingReady answers API_NotRegistered,
    // as the end of this test shows.
    ClientHeadsetImpl& h = ready(kPoseCaps | Veyr_ClientCapabilities_EyeTracking);
    struct Case {
        const char* name;
        std::function<void(HeadsetState_2&)> edit;
        std::vector<bool> expected;
    };
    // Each case breaks one thing in a healthy record, so the zeros show which answers depend on
    // it. Hardware ready falls with any of four flags, yet not with a zero firmware version, which
    // only means not connected. Freshness is a strict limit: an eye frame 499 old counts and one
    // 500 old does not, nor does one stamped later than the current time.
    const Case cases[] = {
        {"all well", [](HeadsetState_2&) {}, {1, 1, 1, 1, 1, 1, 1}},
        {"no headset", [](HeadsetState_2& s) { s.firmwareVersion = 0; }, {0, 1, 1, 1, 1, 1, 1}},
        {"eye hardware broken", [](HeadsetState_2& s) { s.eyeTrackingHardwareReady = 0; }, {1, 0, 1, 1, 1, 1, 1}},
        {"no orientation sensor", [](HeadsetState_2& s) { s.orientationAvailable = 0; }, {1, 0, 0, 1, 1, 1, 1}},
        {"no position camera", [](HeadsetState_2& s) { s.positionCameraAvailable = 0; }, {1, 0, 1, 1, 1, 0, 1}},
        {"headset not ready", [](HeadsetState_2& s) { s.hardwareReady = 0; }, {1, 0, 1, 1, 1, 1, 1}},
        // The enabled answer is the AND of the two bytes; receiving images looks at bit 0.
        {"enabled byte 2", [](HeadsetState_2& s) { s.eyeTrackingEnabled = 2; }, {1, 1, 1, 0, 1, 1, 0}},
        {"eye frame 500 old",
         [](HeadsetState_2& s) { s.lastEyeFrameTime = s.currentTime - 500; }, {1, 1, 1, 1, 0, 1, 1}},
        {"eye frame 499 old",
         [](HeadsetState_2& s) { s.lastEyeFrameTime = s.currentTime - 499; }, {1, 1, 1, 1, 1, 1, 1}},
        {"eye frame ahead of the clock",
         [](HeadsetState_2& s) { s.lastEyeFrameTime = s.currentTime + 5; }, {1, 1, 1, 1, 0, 1, 1}},
        {"position 600 old",
         [](HeadsetState_2& s) { s.lastPositionTime = s.currentTime - 600; }, {1, 1, 1, 1, 1, 0, 1}},
        {"motion not ready", [](HeadsetState_2& s) { s.motionReady = 0; }, {1, 1, 0, 1, 1, 1, 1}},
    };
    // The same headset serves every case with no fetch call in between, so an answer kept from the
    // previous record would fail the next case.
    for (const Case& c : cases) {
        VeyrSim::RecordScript s;
        s.headsetState = c.edit;
        script(s);
        EXPECT_EQ(c.expected, statusOf(h, Veyr_ErrorCode_None)) << c.name;
    }

    // Data_LowAccuracy still answers, with Data_LowAccuracy where the result is the fetch's error.
    regionEntry(DataType::HeadsetState, "error:1007");
    // Every answer is false because a default record, not the last good one, stands in while the
    // region gives low accuracy.
    EXPECT_EQ((std::vector<bool>{0, 0, 0, 0, 0, 0, 0}), statusOf(h, Veyr_ErrorCode_Data_LowAccuracy))
        << "the region is closed: the default record answers";

    // Another error is every answer, and nothing is written.
    regionEntry(DataType::HeadsetState, "error:2006");
    // One probe is shared by all six calls, so the single check after them covers each of them.
    Probe<bool> probe;
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.isHardwareConnected(probe.out()));
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.isHardwareReady(probe.out()));
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.isMotionReady(probe.out()));
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.isEyeTrackingEnabled(probe.out()));
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.isEyeTrackingReady(probe.out()));
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.isPositionReady(probe.out()));
    EXPECT_TRUE(probe.untouched());
    // This query returns a plain bool and has no way to report the error, so a failed read has to
    // come out as false.
    EXPECT_FALSE(h.isEyeTrackingReceivingImages());

    h.unregisterCapabilities(Veyr_ClientCapabilities_EyeTracking);
    // The region still fails with 2006 here, so getting API_NotRegistered shows that the
    // capability is checked before the record's error is.
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.isEyeTrackingReady(probe.out()));
}

// Puts the summary in a fixed order for comparison: a status and error pair for the headset, for
// position and for eye tracking, then the two hardware statuses.
std::vector<int32_t> fields(const SystemHealth& h)
{
    return {h.headsetStatus,     h.headsetError,      h.positionStatus,         h.positionError,
            h.eyeTrackingStatus, h.eyeTrackingError, h.positionHardwareStatus, h.eyeTrackingHardwareStatus};
}

TEST_F(ClientHeadsetPoseTest, SystemHealthSummarisesTheRecords)
{
    ClientHeadsetImpl& h = ready(kPoseCaps | Veyr_ClientCapabilities_EyeTracking);
    struct Case {
        const char* name;
        VeyrSim::RecordScript script;
        // Names the region that entry replaces. Cases that fail no region still need a type here,
        // and with an empty entry it makes no difference which one.
        DataType entryType;
        const char* entry; // "" for the real region
        std::vector<int32_t> expected;
    };
    const auto state = [](std::function<void(HeadsetState_2&)> f) {
        VeyrSim::RecordScript s;
        s.headsetState = std::move(f);
        return s;
    };
    // An error stays with its own part: failed poses change only the position pair, to 5 and 2006.
    // Low accuracy in the eye results is reported as 5 with 1007, whereas 1003 gives 3 with no
    // error, the same as stale data. A failed headset state fills the headset pair and leaves the
    // rest at 0. Moving the clock on by 800 ages the position and the eye data together, so both
    // turn to 3.
    const Case cases[] = {
        {"all well", {}, DataType::ETResults, "", {1, 0, 1, 0, 1, 0, 1, 1}},
        {"firmware too old", state([](HeadsetState_2& s) { s.firmwareTooOld = 1; }), DataType::ETResults, "",
         {5, 2007, 1, 0, 1, 0, 1, 1}},
        {"no sensors", state([](HeadsetState_2& s) {
             // These four flags are cleared together. The headset status and both hardware
             // statuses become 4 and the eye tracking status 2, while the position status stays 1
             // because its data is still fresh.
             s.orientationAvailable = 0;
             s.positionTrackingHardwareReady = 0;
             s.eyeTrackingHardwareReady = 0;
             s.eyeTrackingReady = 0;
         }),
         DataType::ETResults, "", {4, 0, 1, 0, 2, 0, 4, 4}},
        {"stale position", state([](HeadsetState_2& s) { s.lastPositionTime = s.currentTime - 500; }),
         DataType::ETResults, "", {1, 0, 3, 0, 1, 0, 1, 1}},
        {"stale eye record", state([](HeadsetState_2& s) { s.currentTime += 800; }), DataType::Poses, "",
         {1, 0, 3, 0, 3, 0, 1, 1}},
        {"eye tracking low accuracy", {}, DataType::ETResults, "error:1007", {1, 0, 1, 0, 5, 1007, 1, 1}},
        {"eye tracking no update", {}, DataType::ETResults, "error:1003", {1, 0, 1, 0, 3, 0, 1, 1}},
        {"poses failed", {}, DataType::Poses, "error:2006", {1, 0, 5, 2006, 1, 0, 1, 1}},
        {"headset state failed", {}, DataType::HeadsetState, "error:2006", {5, 2006, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        script(c.script);
        regionEntry(c.entryType, c.entry);
        SystemHealth health;
        // The call itself succeeds even when a record cannot be read; the failure is told only
        // through the fields of the summary.
        ASSERT_EQ(Veyr_ErrorCode_None, h.getSystemHealth(health)) << c.name;
        EXPECT_EQ(c.expected, fields(health)) << c.name;
        // Restores the real region. The entry would otherwise outlast its case, and a later case
        // that replaces a different region would still meet this failure.
        regionEntry(c.entryType, "");
    }

    service_->stop();
    // Waits until a heartbeat has noticed the loss, since stopping the service does not by itself
    // tell the client. The summary then carries the connection error where a failed headset state
    // had its own.
    ASSERT_TRUE(eventually([&] { return beat() == Veyr_ErrorCode_Connect_NotConnected; }));
    SystemHealth health;
    ASSERT_EQ(Veyr_ErrorCode_None, h.getSystemHealth(health));
    EXPECT_EQ((std::vector<int32_t>{5, 7, 0, 0, 0, 0, 0, 0}), fields(health));
}

TEST_F(ClientHeadsetPoseTest, GeometryQueriesCheckTheirOutPointers)
{
    // No capability is registered: the geometry queries must work without one.
    ClientHeadsetImpl& h = ready(0);
    float iod = 0;
    ASSERT_EQ(Veyr_ErrorCode_None, h.getRenderIOD(iod));
    // The distance comes from the two eye matrices, whose offsets are half the IOD to either side,
    // so it is twice the simulated half.
    EXPECT_FLOAT_EQ(2 * VeyrSim::simHalfIod, iod);

    // One aligned buffer of 256 bytes gives full control over how the two outputs lie. A matrix of
    // 16 floats takes 64 bytes and a set of four projection values 16, so adjacent and partly
    // overlapping pairs both fit.
    alignas(16) unsigned char room[256];
    auto* params = reinterpret_cast<Veyr_ProjectionParams*>(room);
    auto* matrices = reinterpret_cast<Veyr_Matrix44*>(room);
    EXPECT_EQ(Veyr_ErrorCode_API_NullOutPointersOnly, h.getRawProjectionValues(nullptr, nullptr));
    EXPECT_EQ(Veyr_ErrorCode_API_OverlappingOutPointers, h.getRawProjectionValues(params, params));
    // The first output covers bytes 0 to 15 and the second starts at 12, so they share just one
    // float. The next call starts at byte 16, the closest position that is allowed.
    EXPECT_EQ(Veyr_ErrorCode_API_OverlappingOutPointers,
              h.getRawProjectionValues(params, reinterpret_cast<Veyr_ProjectionParams*>(room + 12)));
    EXPECT_EQ(Veyr_ErrorCode_None, h.getRawProjectionValues(params, params + 1)) << "adjacent";
    for (auto call : {&ClientHeadset::getEyeToHeadMatrices}) {
        EXPECT_EQ(Veyr_ErrorCode_API_NullOutPointersOnly, (h.*call)(nullptr, nullptr));
        EXPECT_EQ(Veyr_ErrorCode_API_OverlappingOutPointers,
                  (h.*call)(matrices, reinterpret_cast<Veyr_Matrix44*>(room + 32)));
        // Here the left eye's matrix lies after the right one's, so the overlap check must accept
        // neighbours in either order.
        EXPECT_EQ(Veyr_ErrorCode_None, (h.*call)(matrices + 1, matrices)) << "adjacent";
    }
    for (auto call : {&ClientHeadset::getProjectionMatricesLH, &ClientHeadset::getProjectionMatricesRH}) {
        EXPECT_EQ(Veyr_ErrorCode_API_NullOutPointersOnly, (h.*call)(0.1f, 100.f, nullptr, nullptr));
        // An offset of 60 leaves only the last float of the first matrix shared, the smallest
        // overlap that aligned floats can have.
        EXPECT_EQ(Veyr_ErrorCode_API_OverlappingOutPointers,
                  (h.*call)(0.1f, 100.f, matrices, reinterpret_cast<Veyr_Matrix44*>(room + 60)));
        EXPECT_EQ(Veyr_ErrorCode_None, (h.*call)(0.1f, 100.f, matrices, matrices + 1)) << "adjacent";
    }

    // Only the right pointer: the right values, nothing else written.
    VeyrSim::RecordScript s;
    // The two frusta are asymmetric and differ from each other in every value, so mixing up the
    // eyes or the sides cannot go unnoticed.
    s.metrics = [](SharedMem::Metrics_1& m) {
        m.leftProjection = {-1.2f, 0.8f, 0.9f, -1.1f};
        m.rightProjection = {-0.7f, 1.3f, 1.0f, -0.6f};
    };
    script(s);
    Probe<Veyr_ProjectionParams> left;
    Veyr_ProjectionParams right{};
    EXPECT_EQ(Veyr_ErrorCode_None, h.getRawProjectionValues(nullptr, &right));
    EXPECT_EQ(-0.7f, right.left);
    EXPECT_EQ(-0.6f, right.bottom);
    EXPECT_TRUE(left.untouched());

    Veyr_Matrix44 lh{}, rh{};
    // Between them, the two calls cover a null on either side: the left-handed one asks for the
    // right eye only and the right-handed one for the left eye only.
    ASSERT_EQ(Veyr_ErrorCode_None, h.getProjectionMatricesLH(0.1f, 100.f, nullptr, &lh));
    ASSERT_EQ(Veyr_ErrorCode_None, h.getProjectionMatricesRH(0.1f, 100.f, &rh, nullptr));
    const Veyr_Matrix44 expectedLh = toMatrix44(MetricsModule::getProjectionMatrix({-0.7f, 1.3f, 1.0f, -0.6f}, 0.1f, 100.f, true));
    const Veyr_Matrix44 expectedRh = toMatrix44(MetricsModule::getProjectionMatrix({-1.2f, 0.8f, 0.9f, -1.1f}, 0.1f, 100.f, false));
    // Compared byte for byte, with no tolerance, because the expected matrix comes from the same
    // formula and the same inputs.
    EXPECT_EQ(0, std::memcmp(&expectedLh, &lh, sizeof lh));
    EXPECT_EQ(0, std::memcmp(&expectedRh, &rh, sizeof rh));

    // Whole matrices, mat[column][row]: each eye is the head's frame moved half the IOD along
    // x, so only the translation column differs from the identity. A transposed or swapped
    // copy would put the offsets elsewhere.
    const float half = VeyrSim::simHalfIod;
    // The offset sits at element 12, which is mat[3][0]: the x entry of the fourth column.
    const std::vector<float> leftEye = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -half, 0, 0, 1};
    const std::vector<float> rightEye = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, half, 0, 0, 1};
    Veyr_Matrix44 eyeToHead[2];
    ASSERT_EQ(Veyr_ErrorCode_None, h.getEyeToHeadMatrices(&eyeToHead[0], &eyeToHead[1]));
    EXPECT_EQ(leftEye, matrixValues(eyeToHead[0]));
    EXPECT_EQ(rightEye, matrixValues(eyeToHead[1]));

    // A metrics error reaches every geometry query; Data_LowAccuracy does not.
    regionEntry(DataType::Metrics, "error:2006");
    Probe<float> iodProbe;
    Probe<Veyr_Matrix44> matrixProbe;
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.getRenderIOD(iodProbe.out()));
    // One pointer is enough to pass the check for null outputs, so the call goes on to the metrics
    // and returns their error.
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.getEyeToHeadMatrices(&matrixProbe.out(), nullptr));
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected,
              h.getProjectionMatricesLH(0.1f, 100.f, &matrixProbe.out(), nullptr));
    EXPECT_TRUE(iodProbe.untouched());
    EXPECT_TRUE(matrixProbe.untouched());
    regionEntry(DataType::Metrics, "error:1007");
    EXPECT_EQ(Veyr_ErrorCode_None, h.getRenderIOD(iod));
    // iod still held the real distance from the start of the test, so 0 shows that the call wrote
    // it. Both default matrices have no offset, and the distance between them is therefore 0.
    EXPECT_EQ(0.0f, iod) << "the default record: identity eye-to-head matrices";
    const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_EQ(Veyr_ErrorCode_None, h.getEyeToHeadMatrices(&eyeToHead[0], &eyeToHead[1]));
    EXPECT_EQ(identity, matrixValues(eyeToHead[0]));
    EXPECT_EQ(identity, matrixValues(eyeToHead[1]));
}

// Planes the matrix formula cannot take used to give NaN or infinite elements with success.
TEST_F(ClientHeadsetPoseTest, ProjectionPlanesTheFormulaCannotTakeAreRefused)
{
    ClientHeadsetImpl& h = ready(0);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float nearPlane, farPlane;
        bool refused;
    };
    // Only planes that break the arithmetic are refused, not unusual ones. Equal planes make the
    // divisor f - n zero. For 1e20 and 1e30 the product 2fn is 2e50, far above the largest float
    // of about 3.4e38. A far plane in front of the near one, or a negative near plane, still gives
    // finite elements and is accepted.
    const Case cases[] = {
        {"near zero", 0.f, 100.f, true},
        {"near negative zero", -0.f, 100.f, true},
        {"near equal to far", 5.f, 5.f, true},
        {"NaN near", nan, 100.f, true},
        {"NaN far", 0.1f, nan, true},
        {"infinite far", 0.1f, inf, true},
        {"infinite near", -inf, 100.f, true},
        // Finite planes whose matrix is not: -2fn overflows.
        {"huge planes", 1e20f, 1e30f, true},
        // Every other plane: the formula's matrix, finite.
        {"usual", 0.1f, 100.f, false},
        {"far before near", 100.f, 0.1f, false},
        {"negative near", -0.1f, 100.f, false},
        {"tiny near", 1e-6f, 1e6f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool leftHanded : {true, false}) {
            auto call = leftHanded ? &ClientHeadset::getProjectionMatricesLH : &ClientHeadset::getProjectionMatricesRH;
            Probe<Veyr_Matrix44> left, right;
            const Veyr_ErrorCode code = (h.*call)(c.nearPlane, c.farPlane, &left.out(), &right.out());
            if (c.refused) {
                // Both outputs must be untouched, so the planes have to be judged before either
                // matrix is written.
                EXPECT_EQ(Veyr_ErrorCode_API_InvalidArgument, code);
                EXPECT_TRUE(left.untouched());
                EXPECT_TRUE(right.untouched());
                continue;
            }
            ASSERT_EQ(Veyr_ErrorCode_None, code);
            Veyr_ProjectionParams raw[2];
            // Reads back the projection values the service currently publishes, so the expected
            // matrix needs no numbers repeated from the simulator.
            ASSERT_EQ(Veyr_ErrorCode_None, h.getRawProjectionValues(&raw[0], &raw[1]));
            const Veyr_Matrix44 expected =
                toMatrix44(MetricsModule::getProjectionMatrix(toProjectionParams(raw[0]), c.nearPlane, c.farPlane, leftHanded));
            EXPECT_EQ(0, std::memcmp(&expected, &left.out(), sizeof expected));
            for (float v : matrixValues(right.out()))
                EXPECT_TRUE(std::isfinite(v));
        }
    }

    // Usable planes over a frustum of zero width or height: the all-zero record a restarted
    // service leaves, or one eye's values flat, divide by zero. Used to give infinite elements
    // with success.
    struct FrustumCase {
        const char* name;
        Veyr_ProjectionParams leftEye, rightEye;
        bool refused;
    };
    // The width is right minus left and the height top minus bottom: 0.5 - 0.5 and 0 - 0 are the
    // zero divisors here. One flat eye is enough to refuse a call that asks for both, and the
    // usable eye's matrix is then not written either.
    const FrustumCase frusta[] = {
        {"all zero", {}, {}, true},
        {"zero width on the left", {0.5f, 0.5f, 1.f, -1.f}, {-1.f, 1.f, 1.f, -1.f}, true},
        {"zero height on the right", {-1.f, 1.f, 1.f, -1.f}, {-1.f, 1.f, 0.f, 0.f}, true},
        {"both usable", {-1.2f, 0.8f, 0.9f, -1.1f}, {-0.7f, 1.3f, 1.0f, -0.6f}, false},
    };
    for (const FrustumCase& c : frusta) {
        SCOPED_TRACE(c.name);
        VeyrSim::RecordScript s;
        // The edit holds its own copy of the case, so it does not depend on the local table, which
        // is gone once the test body returns.
        s.metrics = [c](SharedMem::Metrics_1& m) {
            m.leftProjection = c.leftEye;
            m.rightProjection = c.rightEye;
        };
        script(s);
        for (bool leftHanded : {true, false}) {
            auto call = leftHanded ? &ClientHeadset::getProjectionMatricesLH : &ClientHeadset::getProjectionMatricesRH;
            Probe<Veyr_Matrix44> left, right;
            // The planes are the ones accepted as usual above, so a refusal here can only be due
            // to the frustum.
            const Veyr_ErrorCode code = (h.*call)(0.1f, 100.f, &left.out(), &right.out());
            if (!c.refused) {
                EXPECT_EQ(Veyr_ErrorCode_None, code);
                for (float v : matrixValues(left.out()))
                    EXPECT_TRUE(std::isfinite(v));
                continue;
            }
            EXPECT_EQ(Veyr_ErrorCode_API_InvalidArgument, code);
            EXPECT_TRUE(left.untouched());
            EXPECT_TRUE(right.untouched());
        }
    }
    // Only the usable eye asked for: its matrix, though the other eye's frustum is flat.
    VeyrSim::RecordScript s;
    s.metrics = [](SharedMem::Metrics_1& m) {
        m.leftProjection = {-1.f, 1.f, 1.f, -1.f};
        m.rightProjection = {};
    };
    script(s);
    Veyr_Matrix44 only{};
    // The frustum is checked only for an eye whose pointer is given: the left width is 1 - (-1) =
    // 2, and the flat right eye does not matter. The next call asks for that right eye alone and
    // is refused.
    EXPECT_EQ(Veyr_ErrorCode_None, h.getProjectionMatricesLH(0.1f, 100.f, &only, nullptr));
    EXPECT_EQ(Veyr_ErrorCode_API_InvalidArgument, h.getProjectionMatricesLH(0.1f, 100.f, nullptr, &only));
}

} // namespace
