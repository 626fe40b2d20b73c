// The eye-tracking queries of the headset object over records the simulated service
// publishes: every getter's value, scaling and error rule, the fetch and its time stamp, the
// gazed object, the eye shape and eye state checks, the adjustment guide, and the eye image.
// ctest-labels: threads
#include "client/headset/HeadsetQueryFixture.h"

#include "client/headset/MetricsModule.h"
#include "common/Paths.h"

#include <ctime>
#include <fstream>
#include <utime.h>

using namespace Veyr;
using namespace VeyrTest;
using SharedMem::ETResults_2;
using SharedMem::EyeBlock;

namespace {

// Gives the file the access and the write time t, so a test can make a file look old or new
// without sleeping. The ASSERT leaves this helper and not the calling test, which goes on with the
// failure recorded.
void setWriteTime(const std::string& path, std::time_t t)
{
    utimbuf times{t, t};
    ASSERT_EQ(0, ::utime(path.c_str(), &times));
}

// The union of the capabilities named in eyeQueryCases. A case whose capability is missing here
// would be answered with API_NotRegistered and fail in expectAnswers, so a new case with a new
// capability needs its bit added.
constexpr uint32_t kEyeQueryCaps = Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_GazeDepth |
    Veyr_ClientCapabilities_UserPresence | Veyr_ClientCapabilities_UserAttentionShift |
    Veyr_ClientCapabilities_UserIOD | Veyr_ClientCapabilities_UserIPD | Veyr_ClientCapabilities_EyeTorsion |
    Veyr_ClientCapabilities_EyeShape | Veyr_ClientCapabilities_EyeballRadius | Veyr_ClientCapabilities_IrisRadius |
    Veyr_ClientCapabilities_PupilRadius | Veyr_ClientCapabilities_PupilShape;

// Fills one eye's block. The factor k scales the radii, the torsion, the x parts of the gaze
// vector and screen position, the x of the shape points and the pupil centre's x; the remaining
// numbers are the same for both eyes. The item errors are mixed on purpose of the table: a getter
// that reads a neighbouring field's error mostly shows, since several of the neighbours differ.
void plantEye(EyeBlock& e, float k, SharedMem::EyeState state, Veyr_ErrorCode stateError)
{
    e.gazeVector = {0.1f * k, 0.2f, 0.9f};
    e.gazeVectorError = Veyr_ErrorCode_None;
    e.gazeScreenPosition = {0.3f * k, -0.4f};
    e.gazeScreenPositionError = Veyr_ErrorCode_Data_LowAccuracy;
    // The count is what getEyeShape checks. All 64 slots get values, also those past the twelve
    // that count: slot 12 of the left eye holds (0.12, 0.24), which has no place in the expected
    // list of shapeOf.
    e.shapePointCount = 12;
    for (int i = 0; i < 64; ++i)
        e.shapePoints[i] = {0.01f * i * k, 0.02f * i};
    e.shapeError = Veyr_ErrorCode_None;
    e.pupilShape = {{0.4f * k, 0.5f}, {0.06f, 0.05f}, 0.3f};
    e.pupilShapeError = Veyr_ErrorCode_Data_Unreliable;
    // Radii are planted a thousand times as large as the getters return them: 6.5 here is expected
    // as 0.0065 from getIrisRadius, and the right eye's pupil, 2.5 * 2 = 5, as 0.005.
    e.irisRadius = 6.5f * k;
    e.irisRadiusError = Veyr_ErrorCode_None;
    e.eyeballRadius = 12.0f * k;
    e.eyeballRadiusError = Veyr_ErrorCode_Data_LowAccuracy;
    e.pupilRadius = 2.5f * k;
    e.pupilRadiusError = Veyr_ErrorCode_None;
    e.torsion = 0.05f * k;
    e.torsionError = Veyr_ErrorCode_Data_Uncalibrated;
    e.eyeState = state;
    e.eyeStateError = stateError;
}

// Left values carry factor 1, right ones factor 2, so that the eye selection shows.
void plantRecord(ETResults_2& r)
{
    // These two come back through the time stamp of fetchEyeTrackingData, not through a getter.
    // They differ from the {1, 2} the tests put into the stamp beforehand, so a stamp that was
    // written can be told from one that was not.
    r.frameId = 4242;
    r.timestamp = 777000;
    r.isCalibrating = 1;
    r.isCalibrated = 1;
    r.calibrationState = 6;
    plantEye(r.left, 1.0f, SharedMem::EyeState::EyeOpened, Veyr_ErrorCode_None);
    plantEye(r.right, 2.0f, SharedMem::EyeState::EyeClosed, Veyr_ErrorCode_Data_LowAccuracy);
    r.gazeRay = {{0.01f, 0.02f, 0.03f}, {0.0f, 0.0f, 1.0f}};
    r.gazeRayError = Veyr_ErrorCode_Data_LowAccuracy;
    // The depth is passed on unscaled, 1.25 in and 1.25 out, unlike iod and ipd below, which are
    // divided by 1000: 63 becomes 0.063 and 61.5 becomes 0.0615.
    r.gazeDepth = 1.25f;
    r.gazeDepthError = Veyr_ErrorCode_None;
    // Zero is the planted value for which isUserShiftingAttention must answer true; the getter's
    // sense is the reverse of the field's.
    r.attention = 0;
    r.attentionError = Veyr_ErrorCode_None;
    r.iod = 63.0f;
    r.iodError = Veyr_ErrorCode_None;
    r.ipd = 61.5f;
    r.ipdError = Veyr_ErrorCode_Data_Uncalibrated;
    // Sixteen different values, so an element in the wrong place shows. Multiples of one half are
    // exact in a float. At least one must stay non-zero, because the getEyesPosition case takes
    // sixteen zeros for an output that was not written.
    for (int i = 0; i < 16; ++i)
        r.eyesPosition[i] = 0.5f * i;
    r.eyesPositionError = Veyr_ErrorCode_Data_LowAccuracy;
    // State 2 is the one for which hasHmdAdjustmentGuiTimeout is expected to answer true.
    r.hmdAdjustmentGuiState = 2;
    r.hmdAdjustmentGuiStateError = Veyr_ErrorCode_None;
    r.userPresent = 1;
    r.userPresentError = Veyr_ErrorCode_None;
    r.calibratedForGlasses = 1;
    r.calibratedForGlassesError = Veyr_ErrorCode_Data_LowAccuracy;
}

// The twelve points as 24 floats, x before y, for comparison with a flattened Veyr_EyeShape. The
// formula must stay the same as in plantEye: k scales x alone, so point 5 with k = 2 gives 0.01 *
// 5 * 2 = 0.1 and 0.02 * 5 = 0.1.
std::vector<float> shapeOf(float k)
{
    std::vector<float> v;
    for (int i = 0; i < 12; ++i) {
        v.push_back(0.01f * i * k);
        v.push_back(0.02f * i);
    }
    return v;
}

// One row per query: a name for messages, the capability it needs, the item error planted by
// plantRecord, the expected output as plain floats and the call itself. Flags and enumerations are
// compared as numbers too, so an open eye is 1 and a closed one 2. The rows are run for good
// records, for refusals and for a missing capability, so a row added here is covered by each of
// these. Expected values depend on plantEye and plantRecord; a change there must be followed here.
std::vector<QueryCase> eyeQueryCases()
{
    using H = ClientHeadset;
    // Seven is neither eye. The case that uses it expects the right eye's gaze, x = 0.1 * 2 = 0.2,
    // rather than an error.
    const Veyr_Eye L = Veyr_Eye_Left, R = Veyr_Eye_Right, other = static_cast<Veyr_Eye>(7);
    const uint32_t ET = Veyr_ClientCapabilities_EyeTracking;
    return {
        queryCase<Veyr_Ray>("getCombinedGazeRay", ET, Veyr_ErrorCode_Data_LowAccuracy, {0.01f, 0.02f, 0.03f, 0, 0, 1},
                            [](H& h, Veyr_Ray& o) { return h.getCombinedGazeRay(o); }),
        queryCase<float>("getCombinedGazeDepth", Veyr_ClientCapabilities_GazeDepth, Veyr_ErrorCode_None, {1.25f},
                         [](H& h, float& o) { return h.getCombinedGazeDepth(o); }),
        queryCase<Veyr_EyeState>("getEyeState left", ET, Veyr_ErrorCode_None, {1},
                                 [=](H& h, Veyr_EyeState& o) { return h.getEyeState(L, o); }),
        queryCase<Veyr_EyeState>("getEyeState right", ET, Veyr_ErrorCode_Data_LowAccuracy, {2},
                                 [=](H& h, Veyr_EyeState& o) { return h.getEyeState(R, o); }),
        queryCase<float>("getEyeballRadius left", Veyr_ClientCapabilities_EyeballRadius,
                         Veyr_ErrorCode_Data_LowAccuracy, {0.012f},
                         [=](H& h, float& o) { return h.getEyeballRadius(L, o); }),
        queryCase<float>("getEyeballRadius right", Veyr_ClientCapabilities_EyeballRadius,
                         Veyr_ErrorCode_Data_LowAccuracy, {0.024f},
                         [=](H& h, float& o) { return h.getEyeballRadius(R, o); }),
        queryCase<float>("getEyeTorsion", Veyr_ClientCapabilities_EyeTorsion, Veyr_ErrorCode_Data_Uncalibrated,
                         {0.1f}, [=](H& h, float& o) { return h.getEyeTorsion(R, o); }),
        queryCase<Veyr_EyeShape>("getEyeShape", Veyr_ClientCapabilities_EyeShape, Veyr_ErrorCode_None, shapeOf(2),
                                 [=](H& h, Veyr_EyeShape& o) { return h.getEyeShape(R, o); }),
        queryCase<Veyr_PupilShape>("getPupilShape", Veyr_ClientCapabilities_PupilShape,
                                   Veyr_ErrorCode_Data_Unreliable, {0.4f, 0.5f, 0.06f, 0.05f, 0.3f},
                                   [=](H& h, Veyr_PupilShape& o) { return h.getPupilShape(L, o); }),
        queryCase<Veyr_Vec3>("getGazeVector left", ET, Veyr_ErrorCode_None, {0.1f, 0.2f, 0.9f},
                             [=](H& h, Veyr_Vec3& o) { return h.getGazeVector(L, o); }),
        queryCase<Veyr_Vec3>("getGazeVector eye 7 is the right", ET, Veyr_ErrorCode_None, {0.2f, 0.2f, 0.9f},
                             [=](H& h, Veyr_Vec3& o) { return h.getGazeVector(other, o); }),
        queryCase<Veyr_Vec2>("getGazeScreenPosition", ET, Veyr_ErrorCode_Data_LowAccuracy, {0.6f, -0.4f},
                             [=](H& h, Veyr_Vec2& o) { return h.getGazeScreenPosition(R, o); }),
        // Straight ahead through a symmetric frustum is the screen's centre.
        queryCase<Veyr_Vec2>("getGazeScreenPositionCombined", ET, Veyr_ErrorCode_Data_LowAccuracy, {0, 0},
                             [](H& h, Veyr_Vec2& o) { return h.getGazeScreenPositionCombined(o); }),
        queryCase<float>("getIrisRadius", Veyr_ClientCapabilities_IrisRadius, Veyr_ErrorCode_None, {0.0065f},
                         [=](H& h, float& o) { return h.getIrisRadius(L, o); }),
        queryCase<float>("getPupilRadius", Veyr_ClientCapabilities_PupilRadius, Veyr_ErrorCode_None, {0.005f},
                         [=](H& h, float& o) { return h.getPupilRadius(R, o); }),
        // An item error that is not usable still comes with the value.
        queryCase<float>("getUserIPD", Veyr_ClientCapabilities_UserIPD, Veyr_ErrorCode_Data_Uncalibrated, {0.0615f},
                         [](H& h, float& o) { return h.getUserIPD(o); }),
        queryCase<float>("getUserIOD", Veyr_ClientCapabilities_UserIOD, Veyr_ErrorCode_None, {0.063f},
                         [](H& h, float& o) { return h.getUserIOD(o); }),
        queryCase<bool>("hasHmdAdjustmentGuiTimeout", ET, Veyr_ErrorCode_None, {1},
                        [](H& h, bool& o) { return h.hasHmdAdjustmentGuiTimeout(o); }),
        queryCase<bool>("isUserPresent", Veyr_ClientCapabilities_UserPresence, Veyr_ErrorCode_None, {1},
                        [](H& h, bool& o) { return h.isUserPresent(o); }),
        queryCase<bool>("isUserShiftingAttention", Veyr_ClientCapabilities_UserAttentionShift, Veyr_ErrorCode_None,
                        {1}, [](H& h, bool& o) { return h.isUserShiftingAttention(o); }),
        queryCase<bool>("isEyeTrackingCalibratedForGlasses", ET, Veyr_ErrorCode_Data_LowAccuracy, {1},
                        [](H& h, bool& o) { return h.isEyeTrackingCalibratedForGlasses(o); }),
        queryCase<bool>("isEyeTrackingCalibrated", ET, Veyr_ErrorCode_None, {1},
                        [](H& h, bool& o) { return h.isEyeTrackingCalibrated(o); }),
        queryCase<bool>("isEyeTrackingCalibrating", ET, Veyr_ErrorCode_None, {1},
                        [](H& h, bool& o) { return h.isEyeTrackingCalibrating(o); }),
        queryCase<Veyr_CalibrationState>("getEyeTrackingCalibrationState", ET, Veyr_ErrorCode_None, {6},
                                         [](H& h, Veyr_CalibrationState& o) {
                                             return h.getEyeTrackingCalibrationState(o);
                                         }),
        queryCase<std::array<float, 16>>("getEyesPosition", ET, Veyr_ErrorCode_Data_LowAccuracy,
                                         {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 4.5f, 5, 5.5f, 6, 6.5f, 7, 7.5f},
                                         [](H& h, std::array<float, 16>& o) {
                                             // A result type: "untouched" means the 16 zeros.
                                             auto r = h.getEyesPosition();
                                             // This getter returns its value instead of filling an
                                             // output, so the wrapper has to translate. Copying
                                             // only a non-zero array leaves the probe's output
                                             // alone after a refusal, and a refusal that carried
                                             // numbers would still be seen as a write.
                                             if (r.value != std::array<float, 16>{})
                                                 o = r.value;
                                             return r.error;
                                         }),
    };
}

// Both helpers run the whole table against the state the headset object has at that moment.
// Neither fetches, so a test must bring the object into the wanted state first.
class ClientHeadsetEyeTrackingTest : public HeadsetQueryFixture {
protected:
    // Checks the value even where the item error is not None, since such an error comes along with
    // its value. The untouched flag is filled by the run but not looked at here; the comparison
    // with the expected numbers decides.
    void expectAnswers(const char* phase)
    {
        for (const QueryCase& c : eyeQueryCases()) {
            bool untouched = false;
            std::vector<float> written;
            EXPECT_EQ(c.itemError, c.run(*headset_, untouched, written)) << phase << ": " << c.name;
            EXPECT_TRUE(near(c.expected, written)) << phase << ": " << c.name << " wrote " << joined(written);
        }
    }
    // Expects one common error from every query in place of its own item error, and no write. The
    // second check matters: getUserIPD has the item error Data_Uncalibrated anyway, so in a
    // refusal with that same error only the untouched output tells it from a normal answer.
    void expectRefusal(const char* phase, Veyr_ErrorCode error)
    {
        for (const QueryCase& c : eyeQueryCases()) {
            bool untouched = false;
            std::vector<float> written;
            EXPECT_EQ(error, c.run(*headset_, untouched, written)) << phase << ": " << c.name;
            EXPECT_TRUE(untouched) << phase << ": " << c.name << " wrote " << joined(written);
        }
    }
};

TEST_F(ClientHeadsetEyeTrackingTest, EveryGetterFollowsTheErrorRuleOverThePublishedRecord)
{
    ClientHeadsetImpl& h = ready(kEyeQueryCaps);
    VeyrSim::RecordScript s;
    s.eyeTracking = plantRecord;
    script(s);

    // The stamp is set to {1, 2} before each checked fetch, so that numbers left over from an
    // earlier fetch cannot pass for new ones.
    Veyr_FrameTimestamp stamp{1, 2};
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(&stamp));
    EXPECT_EQ(4242u, stamp.id);
    EXPECT_EQ(777000u, stamp.timestamp);
    expectAnswers("fresh record");

    // Data_LowAccuracy for the whole record is usable: the getters answer from the cache as it was.
    regionEntry(DataType::ETResults, "error:1007");
    stamp = {1, 2};
    // An error as return value does not mean that nothing was delivered: with this one the stamp
    // is filled all the same.
    EXPECT_EQ(Veyr_ErrorCode_Data_LowAccuracy, h.fetchEyeTrackingData(&stamp));
    EXPECT_EQ(4242u, stamp.id);
    expectAnswers("low accuracy");

    // Any other error reaches every getter, and no output is written.
    regionEntry(DataType::ETResults, "error:1004");
    stamp = {1, 2};
    EXPECT_EQ(Veyr_ErrorCode_Data_Uncalibrated, h.fetchEyeTrackingData(&stamp));
    EXPECT_EQ(1u, stamp.id);
    EXPECT_EQ(2u, stamp.timestamp);
    expectRefusal("unusable record", Veyr_ErrorCode_Data_Uncalibrated);

    // Without its capability a getter answers API_NotRegistered whatever the record holds.
    regionEntry(DataType::ETResults, "");
    // A good fetch takes the place of the failed one from the phase before, so the refusals below
    // come from the missing capability and not from the record. A null stamp is allowed when the
    // caller does not want it.
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(nullptr));
    for (const QueryCase& c : eyeQueryCases()) {
        // Takes away the capability of one case and gives it back at the end of the round. Each
        // case thus runs with the rest of the set registered, and over the same fetched record, as
        // the loop does not fetch.
        h.unregisterCapabilities(static_cast<Veyr_ClientCapabilities>(c.capability));
        bool untouched = false;
        std::vector<float> written;
        EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, c.run(h, untouched, written)) << c.name;
        EXPECT_TRUE(untouched) << c.name;
        h.registerCapabilities(static_cast<Veyr_ClientCapabilities>(c.capability), false);
    }
}

TEST_F(ClientHeadsetEyeTrackingTest, WithoutServiceEveryGetterReportsNotConnected)
{
    ClientHeadsetImpl& h = ready(kEyeQueryCaps);
    // A good record is fetched before the service stops. The refusals at the end therefore show
    // that cached values are not handed out once the connection is lost.
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(nullptr));
    service_->stop();
    // The beat that meets the closing connection fails as a whole; the next ones find no service.
    ASSERT_TRUE(eventually([&] { return beat() == Veyr_ErrorCode_Connect_NotConnected; }));
    Veyr_FrameTimestamp stamp{1, 2};
    EXPECT_EQ(Veyr_ErrorCode_Connect_NotConnected, h.fetchEyeTrackingData(&stamp));
    EXPECT_EQ(1u, stamp.id);
    expectRefusal("no service", Veyr_ErrorCode_Connect_NotConnected);
}

// Two kinds of default: items with an error of their own answer Data_NoUpdate but still write
// their default, while the calibration flag and state, which have none in the record, answer None.
// Outputs are preset to something else than the default, so that the write itself is seen.
TEST_F(ClientHeadsetEyeTrackingTest, BeforeTheFirstFetchTheDefaultsAnswer)
{
    ClientHeadsetImpl& h = ready(kEyeQueryCaps | Veyr_ClientCapabilities_GazedObjectDetection);
    Veyr_Vec3 gaze{};
    EXPECT_EQ(Veyr_ErrorCode_Data_NoUpdate, h.getGazeVector(Veyr_Eye_Left, gaze));
    Veyr_Ray ray{};
    EXPECT_EQ(Veyr_ErrorCode_Data_NoUpdate, h.getCombinedGazeRay(ray));
    // The ray was zeroed above, so the 1 must come from the getter: the default direction points
    // straight ahead.
    EXPECT_EQ(1.0f, ray.direction.z);
    Veyr_EyeShape shape{};
    EXPECT_EQ(Veyr_ErrorCode_Data_NoUpdate, h.getEyeShape(Veyr_Eye_Right, shape));
    bool flag = true;
    EXPECT_EQ(Veyr_ErrorCode_None, h.isEyeTrackingCalibrated(flag));
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_EQ(Veyr_ErrorCode_Data_NoUpdate, h.isUserShiftingAttention(flag));
    EXPECT_FALSE(flag);
    Veyr_CalibrationState state = Veyr_CalibrationState_Failed_Aborted;
    EXPECT_EQ(Veyr_ErrorCode_None, h.getEyeTrackingCalibrationState(state));
    EXPECT_EQ(Veyr_CalibrationState_NotStarted, state);
    // Before a fetch the gazed object counts as known to be none, -1 without error. This differs
    // from the state after a failed fetch, which GazedObjectFollowsThePolicyAndTheFetch checks.
    int id = 5;
    EXPECT_EQ(Veyr_ErrorCode_None, h.getGazedObjectId(id));
    EXPECT_EQ(-1, id);
}

TEST_F(ClientHeadsetEyeTrackingTest, FetchNeedsAnEyeCapability)
{
    // Orientation tracking is a registered capability but not one that the eye-tracking fetch
    // accepts, so the fetch must refuse and leave the stamp as it was.
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_OrientationTracking);
    Veyr_FrameTimestamp stamp{1, 2};
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.fetchEyeTrackingData(&stamp));
    EXPECT_EQ(1u, stamp.id);
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.waitForNextEyeFrame());
    int id = 0;
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.getGazedObjectId(id));
}

TEST_F(ClientHeadsetEyeTrackingTest, EyeShapeOfAnotherPointCountGives9000AndLogsOnce)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeShape);
    VeyrSim::RecordScript s;
    // The record is planted in full first and then spoiled in one place. Only the left eye has the
    // wrong count, so the right one can show that the check is made for each eye separately.
    s.eyeTracking = [](ETResults_2& r) {
        plantRecord(r);
        r.left.shapePointCount = 11;
    };
    script(s);
    // The capture is started before the first getter call, so that the single message the three
    // calls may produce is in it.
    LogCapture& log = freshLog();
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(nullptr));
    // The error has to come back on every call although the message is logged once. A new probe
    // per round makes each untouched check stand for its own call.
    for (int i = 0; i < 3; ++i) {
        Probe<Veyr_EyeShape> probe;
        EXPECT_EQ(Veyr_ErrorCode_UnknownError, h.getEyeShape(Veyr_Eye_Left, probe.out()));
        EXPECT_TRUE(probe.untouched());
    }
    Veyr_EyeShape right{};
    EXPECT_EQ(Veyr_ErrorCode_None, h.getEyeShape(Veyr_Eye_Right, right));
    int logged = 0;
    // rfind with position 0 can match only at the start of the text, so this counts the messages
    // that begin with the phrase, whatever number follows it.
    for (const auto& line : log.messages())
        logged += line.second.rfind("Service returned wrong number of points", 0) == 0;
    EXPECT_EQ(1, logged);
    EXPECT_TRUE(log.contains(LogLevel::Error, "Service returned wrong number of points: 11"));
}

TEST_F(ClientHeadsetEyeTrackingTest, EyeStateOutsideTheEnumerationRaises)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeTracking);
    VeyrSim::RecordScript s;
    s.eyeTracking = [](ETResults_2& r) {
        plantRecord(r);
        // The planted states are 1 for open and 2 for closed. The fetch below still succeeds with
        // 3: the value is checked when getEyeState converts it, not when the record is read.
        r.right.eyeState = static_cast<SharedMem::EyeState>(3);
    };
    script(s);
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(nullptr));
    Probe<Veyr_EyeState> probe;
    // Caught by hand instead of with EXPECT_THROW because the text is checked as well; it names
    // the raw number. FAIL leaves the test if the call returns normally.
    try {
        h.getEyeState(Veyr_Eye_Right, probe.out());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Invalid value of the eyeState: SharedMem::EyeState(3)", e.what());
    }
    EXPECT_TRUE(probe.untouched());
}

TEST_F(ClientHeadsetEyeTrackingTest, ScreenPositionProjectsTheGazeThroughTheLeftFrustum)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeTracking);
    // An asymmetric frustum and a slanted gaze: the answer is the left-handed projection.
    VeyrSim::RecordScript s;
    s.eyeTracking = [](ETResults_2& r) {
        plantRecord(r);
        r.gazeRay.direction = {0.2f, -0.1f, 1.0f};
        r.gazeRayError = Veyr_ErrorCode_None;
    };
    s.metrics = [](SharedMem::Metrics_1& m) { m.leftProjection = {-1.2f, 0.8f, 0.9f, -1.1f}; };
    script(s);
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(nullptr));
    // The expected point is computed with the same matrix function the library offers, so this
    // test covers which frustum, range and handedness the getter uses, not the matrix itself. The
    // gaze direction is taken as a point with w = 1, and dividing by clip.w turns the result into
    // a screen position.
    const glm::mat4 m = MetricsModule::getProjectionMatrix({-1.2f, 0.8f, 0.9f, -1.1f}, 0.01f, 1000.f, true);
    const glm::vec4 clip = m * glm::vec4(0.2f, -0.1f, 1.0f, 1.0f);
    Veyr_Vec2 p{};
    EXPECT_EQ(Veyr_ErrorCode_None, h.getGazeScreenPositionCombined(p));
    EXPECT_NEAR(clip.x / clip.w, p.x, 1e-5);
    EXPECT_NEAR(clip.y / clip.w, p.y, 1e-5);

    // An unusable gaze ray is reported before the metrics are read.
    s.eyeTracking = [](ETResults_2& r) {
        plantRecord(r);
        r.gazeRayError = Veyr_ErrorCode_Data_Unreliable;
    };
    script(s);
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(nullptr));
    // One probe serves both refusals. That works because the first one must not write either.
    Probe<Veyr_Vec2> probe;
    EXPECT_EQ(Veyr_ErrorCode_Data_Unreliable, h.getGazeScreenPositionCombined(probe.out()));
    EXPECT_TRUE(probe.untouched());

    // The metrics' own error is passed on.
    s.eyeTracking = plantRecord;
    script(s);
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(nullptr));
    // Set after the fetch and seen without another one: the getter asks for the metrics when it is
    // called, while the gaze ray comes from the fetched record.
    regionEntry(DataType::Metrics, "error:2006");
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.getGazeScreenPositionCombined(probe.out()));
    EXPECT_TRUE(probe.untouched());
}

// The steps build on each other. The failed fetch leaves Data_NoUpdate behind, and the second step
// recognises by that leftover that no cast was made, though its fetch succeeds. Reordering them
// would take away what the second step relies on.
TEST_F(ClientHeadsetEyeTrackingTest, GazedObjectFollowsThePolicyAndTheFetch)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_GazedObjectDetection);
    VeyrSim::RecordScript s;
    s.eyeTracking = plantRecord; // left open, right closed
    script(s);

    // A failed fetch: error Data_NoUpdate and id 0, and the getter does not write.
    regionEntry(DataType::ETResults, "error:1004");
    EXPECT_EQ(Veyr_ErrorCode_Data_Uncalibrated, h.fetchEyeTrackingData(nullptr));
    // A value that neither a hit on nothing (-1) nor a reset (0) would give, so an unwanted write
    // shows.
    int id = 77;
    EXPECT_EQ(Veyr_ErrorCode_Data_NoUpdate, h.getGazedObjectId(id));
    EXPECT_EQ(77, id);

    // Policy 1 needs both eyes: with only the left open nothing is cast, the old answer stays.
    regionEntry(DataType::ETResults, "");
    h.setGazeCastPolicy(Veyr_GazeCastPolicy_BothEyesValid);
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(nullptr));
    EXPECT_EQ(Veyr_ErrorCode_Data_NoUpdate, h.getGazedObjectId(id));

    // Policy 0 casts with one valid eye: nothing registered is hit, so -1.
    h.setGazeCastPolicy(Veyr_GazeCastPolicy_EitherEyeValid);
    ASSERT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(nullptr));
    EXPECT_EQ(Veyr_ErrorCode_None, h.getGazedObjectId(id));
    EXPECT_EQ(-1, id);

    // A policy the application set unchecked raises at the next cast.
    h.setGazeCastPolicy(static_cast<Veyr_GazeCastPolicy>(9));
    // The setter stores the number as it is and the getter gives it back. The exception comes out
    // of the fetch because the cast is made there.
    EXPECT_EQ(static_cast<Veyr_GazeCastPolicy>(9), h.getGazeCastPolicy());
    EXPECT_THROW(h.fetchEyeTrackingData(nullptr), std::runtime_error);
}

TEST_F(ClientHeadsetEyeTrackingTest, AdjustmentGuideIsVisibleOnlyWhileItsFileIsFresh)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeTracking);
    // The name is appended without a separator, so the returned directory must end with one. The
    // test must use the same file the headset object looks at.
    const std::string path = CommonAppDataPath(true) + "tmp_feedbacktime";
    bool visible = true;
    EXPECT_EQ(Veyr_ErrorCode_None, h.isHmdAdjustmentGuiVisible(visible));
    EXPECT_FALSE(visible) << "no file";

    // The stream is a temporary and closes at the end of this statement. Were it still open, a
    // later flush could set the write time anew and undo setWriteTime.
    std::ofstream(path) << "x";
    const std::time_t now = std::time(nullptr);
    // Both times lie well away from the present, 30 seconds ahead and 10 seconds back, so a slow
    // machine does not change which side of the limit the file is on.
    setWriteTime(path, now + 30);
    EXPECT_EQ(Veyr_ErrorCode_None, h.isHmdAdjustmentGuiVisible(visible));
    EXPECT_TRUE(visible) << "a time ahead of the clock";

    setWriteTime(path, now - 10);
    EXPECT_EQ(Veyr_ErrorCode_None, h.isHmdAdjustmentGuiVisible(visible));
    EXPECT_FALSE(visible) << "ten seconds old";

    h.unregisterCapabilities(Veyr_ClientCapabilities_EyeTracking);
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.isHmdAdjustmentGuiVisible(visible));
}

TEST_F(ClientHeadsetEyeTrackingTest, EyeImageComesWithTheFetch)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeTracking);
    Veyr_BitmapImage image{};
    // Eye tracking alone does not give access to the picture; it has a capability of its own.
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.getEyesImageData(image));
    h.registerCapabilities(Veyr_ClientCapabilities_EyesImage, false);
    EXPECT_EQ(Veyr_ErrorCode_Data_NoUpdate, h.getEyesImageData(image)) << "no buffer before a fetch";

    ASSERT_TRUE(eventually([&] { return service_->imagesPublished() > 2; }));
    // The service keeps writing pictures; on a loaded machine each of the reader's attempts may
    // overlap a write and the call then reports the picture torn, so it is asked again.
    ASSERT_TRUE(eventually([&] {
        // Both results are needed: with eye tracking registered, a successful fetch says nothing
        // about the picture, whose error is reported by getEyesImageData.
        return h.fetchEyeTrackingData(nullptr) == Veyr_ErrorCode_None &&
               h.getEyesImageData(image) == Veyr_ErrorCode_None;
    }));
    ASSERT_EQ(640u * 240u, image.image.length);
    // The picture's time is the frame's time stamp multiplied by 1000, hence a multiple of 1000;
    // WithOnlyTheEyeImageTheFetchIsTheImage compares the two directly.
    EXPECT_NE(0u, image.timestamp);
    EXPECT_EQ(0u, image.timestamp % 1000);
    // The simulated picture: byte (x, y) of frame f is x + y + f.
    const uint8_t f = image.image.data[0];
    // Index 7 * 640 + 5 is x = 5, y = 7, which must be 12 more than byte (0, 0). The cast keeps
    // the sum within a byte: f = 250 gives 262, which wraps to 6.
    EXPECT_EQ(static_cast<uint8_t>(f + 5 + 7), image.image.data[7 * 640 + 5]);

    // A torn image does not fail the eye-tracking fetch; the image reports it.
    service_->setTornImages(true);
    // The fetch's result is left out of the condition on purpose of the loop: it waits until a
    // torn picture has been read, and the line after it then checks that the fetch itself stays
    // without error.
    ASSERT_TRUE(eventually([&] {
        h.fetchEyeTrackingData(nullptr);
        return h.getEyesImageData(image) == Veyr_ErrorCode_Data_Unreadable;
    }));
    EXPECT_EQ(Veyr_ErrorCode_None, h.fetchEyeTrackingData(nullptr));
}

TEST_F(ClientHeadsetEyeTrackingTest, WithOnlyTheEyeImageTheFetchIsTheImage)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyesImage);
    ASSERT_TRUE(eventually([&] { return service_->imagesPublished() > 2; }));
    Veyr_FrameTimestamp stamp{};
    Veyr_BitmapImage image{};
    // Asked again where a write overlapped each attempt of a loaded machine (see above).
    ASSERT_TRUE(eventually([&] {
        return h.fetchEyeTrackingData(&stamp) == Veyr_ErrorCode_None &&
               h.getEyesImageData(image) == Veyr_ErrorCode_None;
    }));
    EXPECT_NE(0u, stamp.id);
    // Here the stamp comes from the picture's own frame, as no eye-tracking record is fetched with
    // this capability alone.
    EXPECT_EQ(stamp.timestamp * 1000, image.timestamp);

    // Torn in every copy: Data_Unreadable after the retries, and the time stamp is still given.
    service_->setTornImages(true);
    ASSERT_TRUE(eventually([&] {
        // Cleared on every attempt, so the non-zero time checked afterwards was given by the very
        // call that reported the torn picture.
        stamp = {0, 0};
        return h.fetchEyeTrackingData(&stamp) == Veyr_ErrorCode_Data_Unreadable;
    }));
    EXPECT_NE(0u, stamp.timestamp);
    EXPECT_EQ(Veyr_ErrorCode_Data_Unreadable, h.getEyesImageData(image));

    regionEntry(DataType::EyeImage, "error:2006");
    // With the picture as the only thing to fetch, its error becomes the fetch's result, and the
    // getter repeats it afterwards.
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.fetchEyeTrackingData(nullptr));
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.getEyesImageData(image));
}

TEST_F(ClientHeadsetEyeTrackingTest, RegistryCallsReachTheObjectRegistry)
{
    // No object or camera is registered in this test, so each of the four calls must find the id
    // unknown and answer false. The empty pose is enough, since there is nothing to move.
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_GazedObjectDetection);
    Veyr_ObjectPose pose{};
    EXPECT_FALSE(h.updateObject(12345, pose));
    EXPECT_FALSE(h.removeObject(12345));
    EXPECT_FALSE(h.updateCamera(12345, pose));
    EXPECT_FALSE(h.removeCamera(12345));
}

} // namespace
