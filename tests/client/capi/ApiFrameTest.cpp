// The call frame of the exported headset and log calls: pointer checks before and after the
// handle check, the Invalid object and Unknown error lines, the entry line, and the few calls
// with logic of their own. The headset behind the handle is a stub here, so that an operation
// can throw and its arguments can be seen; HeadsetEntryPointsTest runs the real one.
#include "client/capi/StubHeadset.h"
#include "support/AsCCaller.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include "common/Config.h"

#include "client/capi/HandleRegistry.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Veyr;
using VeyrTest::LogCapture;
using VeyrTest::StubHeadset;
using VeyrTest::TempHome;

namespace {

// The tick with its bool argument passed as a C caller's byte.
VEYR_TEST_AS_C_CALLER Veyr_ErrorCode tickWithByte(Veyr_Headset headset, float timeStep, unsigned char byte,
                                                  Veyr_CalibrationData* data)
{
    // The cast goes by way of void (*)(), the usual neutral function pointer type, because the two
    // signatures differ in the type of the third parameter. The call then works only where the ABI
    // passes a bool and an unsigned char alike.
    auto tick = reinterpret_cast<Veyr_ErrorCode (*)(Veyr_Headset, float, unsigned char, Veyr_CalibrationData*)>(
        reinterpret_cast<void (*)()>(&veyr_Headset_tickEyeTrackingCalibration));
    return tick(headset, timeStep, byte, data);
}

// Puts a stub headset behind a registered handle, with a log capture that starts empty for the
// test body. A test that destroys the handle itself must set handle_ to null and leave stub_ alone
// from then on.
class ApiFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The raw pointer is taken before the move, which hands the registry the one strong
        // reference. Destroying the handle therefore ends the stub, and stub_ dangles afterwards.
        auto stub = std::make_shared<StubHeadset>();
        stub_ = stub.get();
        handle_ = registerHeadset(std::move(stub));
        // The store's first-load report comes from a thread of its own; let it arrive first.
        bool value = false;
        // The value read is thrown away; the read is made for its effect on the store, whose load
        // report the next line waits for.
        ASSERT_EQ(veyr_Config_getValue_bool("CLIENT_LOG_API_ENTRY_POINTS", &value), Veyr_ErrorCode_None);
        VeyrTest::firstConfigLoadReport(log_);
        // Several tests compare the whole list of messages, so a line left over from the set-up
        // would make them fail.
        log_.clear();
    }
    // Runs before the members are destroyed, so the headset ends while the temporary home and the
    // log capture still exist. The result is ignored, since handle_ is null after a test that
    // destroyed it.
    void TearDown() override { veyr_Headset_destroy(handle_); }

    std::vector<std::pair<LogLevel, std::string>> messages() const { return log_.messages(); }
    // Formats the address with the project's own TextBuilder, so that the expected text has the
    // same pointer format as the logged lines. Other formatters may write the same address
    // differently.
    static std::string pointerText(const void* p)
    {
        Details::TextBuilder b;
        b << p;
        return b.text;
    }

    // Members are built in this order and destroyed in reverse: the home directory is there before
    // the capture and outlasts it, and both are ready before SetUp makes the first exported call.
    TempHome home_;
    LogCapture log_;
    // Not an owner. Valid until the headset's last owner lets go, which is normally inside
    // veyr_Headset_destroy.
    StubHeadset* stub_ = nullptr;
    Veyr_Headset handle_ = nullptr;
};

// Callback for the profile calls. userData must point to a vector of strings, and text must not be
// null; the text is copied, so it need not outlive the call.
void collect(const char* text, void* userData) { static_cast<std::vector<std::string>*>(userData)->push_back(text); }

// The exported calls' own argument checks, before the handle check (a null output wins over a
// bad handle and logs nothing) or after it: each row's code and log line, and the headset never
// reached. A row calls with the live handle or with none.
struct ArgumentCheck {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so a row fixes all its
    // arguments except the handle.
    Veyr_ErrorCode (*call)(Veyr_Headset);
    // False passes a null handle. A row that then still expects API_NullInPointer and no log line
    // proves that the output is checked before the handle, because a null handle alone would give
    // API_InvalidArgument and an error line.
    bool withHandle;
    Veyr_ErrorCode expected;
    const char* logged; // the one Error line, or nullptr for none
};

// The two rows for calibrated for glasses make the same call and differ in the handle alone.
// Without one the result is API_InvalidArgument with a log line, with one it is API_NullInPointer
// in silence, which pins the opposite order for this call.
const ArgumentCheck kArgumentChecks[] = {
    {"gaze vector without output", [](Veyr_Headset h) { return veyr_Headset_getGazeVector(h, Veyr_Eye_Left, nullptr); },
     false, Veyr_ErrorCode_API_NullInPointer, nullptr},
    {"pose without output", [](Veyr_Headset h) { return veyr_Headset_getPose(h, nullptr); }, false,
     Veyr_ErrorCode_API_NullInPointer, nullptr},
    {"gazable object without object", [](Veyr_Headset h) { return veyr_Headset_registerGazableObject(h, nullptr); },
     false, Veyr_ErrorCode_API_NullInPointer, nullptr},
    {"calibration tick without output",
     [](Veyr_Headset h) { return veyr_Headset_tickEyeTrackingCalibration(h, 0.1f, true, nullptr); }, false,
     Veyr_ErrorCode_API_NullInPointer, nullptr},
    {"calibrated for glasses: the handle before the output",
     [](Veyr_Headset h) { return veyr_Headset_isEyeTrackingCalibratedForGlasses(h, nullptr); }, false,
     Veyr_ErrorCode_API_InvalidArgument, "Invalid object: nullptr"},
    {"calibrated for glasses: the output after the handle",
     [](Veyr_Headset h) { return veyr_Headset_isEyeTrackingCalibratedForGlasses(h, nullptr); }, true,
     Veyr_ErrorCode_API_NullInPointer, nullptr},
    {"profile renamed to no name", [](Veyr_Headset h) { return veyr_Headset_renameProfile(h, "a", nullptr); }, true,
     Veyr_ErrorCode_API_NullInPointer, nullptr},
    {"profile renamed to its own name", [](Veyr_Headset h) { return veyr_Headset_renameProfile(h, "same", "same"); },
     true, Veyr_ErrorCode_API_InvalidArgument, nullptr},
    {"profile renamed from and to empty names", [](Veyr_Headset h) { return veyr_Headset_renameProfile(h, "", ""); },
     true, Veyr_ErrorCode_API_InvalidArgument, nullptr},
    {"profiles listed without callback", [](Veyr_Headset h) { return veyr_Headset_listProfiles(h, nullptr, nullptr); },
     true, Veyr_ErrorCode_API_NullInPointer, nullptr},
    {"profile data path without callback",
     [](Veyr_Headset h) { return veyr_Headset_getProfileDataPath(h, "p", nullptr, nullptr); }, true,
     Veyr_ErrorCode_API_NullInPointer, nullptr},
    // The registry would read colliderCount records from a null address.
    {"gazable object with a count and no colliders",
     [](Veyr_Headset h) {
         // Value initialisation leaves the colliders pointer null, so setting the count to 3 gives
         // the contradiction under test; the same 3 must appear in the logged text.
         Veyr_GazableObject object{};
         object.colliderCount = 3;
         return veyr_Headset_registerGazableObject(h, &object);
     },
     true, Veyr_ErrorCode_API_NullInPointer,
     "Failed to register gazable object. Error: colliders is null but colliderCount is 3"},
};

TEST_F(ApiFrameTest, ArgumentChecks)
{
    for (const ArgumentCheck& c : kArgumentChecks) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that a line logged by an earlier row can't satisfy or spoil
        // this one.
        log_.clear();
        EXPECT_EQ(c.call(c.withHandle ? handle_ : nullptr), c.expected);
        if (c.logged)
            EXPECT_EQ(messages(), (std::vector<std::pair<LogLevel, std::string>>{{LogLevel::Error, c.logged}}));
        else
            EXPECT_TRUE(messages().empty());
    }
    // One stub serves all the rows, so a single look at its calls after the loop covers the whole
    // table.
    EXPECT_TRUE(stub_->calls().empty()) << "no check lets a call through to the headset";
}

TEST_F(ApiFrameTest, BadHandlesGiveInvalidArgumentWithTheirPointerText)
{
    Veyr_Vec3 gaze{};
    EXPECT_EQ(veyr_Headset_getGazeVector(nullptr, Veyr_Eye_Left, &gaze), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_TRUE(log_.contains(LogLevel::Error, "Invalid object: nullptr"));

    // The address of a local is non-null and readable but was never registered, so this handle
    // must be refused because the registry doesn't know it, not because it is null.
    int local = 0;
    auto forged = reinterpret_cast<Veyr_Headset>(&local);
    EXPECT_EQ(veyr_Headset_getGazeVector(forged, Veyr_Eye_Left, &gaze), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_TRUE(log_.contains(LogLevel::Error, "Invalid object: " + pointerText(forged)));
    EXPECT_EQ(veyr_Headset_destroy(forged), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_TRUE(stub_->calls().empty());
}

TEST_F(ApiFrameTest, ThrowingOperationGivesUnknownErrorAndTheHandleStaysValid)
{
    // The stub throws in the operation named here. The exception must not leave the C interface:
    // it becomes an error code, and its text goes into the log line.
    stub_->throwIn = "getGazeVector";
    Veyr_Vec3 gaze{};
    EXPECT_EQ(veyr_Headset_getGazeVector(handle_, Veyr_Eye_Left, &gaze), Veyr_ErrorCode_UnknownError);
    EXPECT_TRUE(log_.contains(LogLevel::Error, "Unknown error: stub failure in getGazeVector"));
    // With the throw switched off the same handle works again, so the failed call neither
    // unregistered the headset nor left it unusable.
    stub_->throwIn.clear();
    EXPECT_EQ(veyr_Headset_getGazeVector(handle_, Veyr_Eye_Left, &gaze), Veyr_ErrorCode_None);
}

TEST_F(ApiFrameTest, DestroyedHandleIsRefused)
{
    // The temporary shared pointer dies at the end of this statement, leaving just the weak one.
    // Kept in a variable, it would own the headset and the expiry check below would fail.
    std::weak_ptr<ClientHeadset> watch = acquireHeadset(handle_);
    ASSERT_EQ(veyr_Headset_destroy(handle_), Veyr_ErrorCode_None);
    EXPECT_TRUE(watch.expired()) << "the last owner ends the headset inside destroy";
    Veyr_Vec3 gaze{};
    EXPECT_EQ(veyr_Headset_getGazeVector(handle_, Veyr_Eye_Left, &gaze), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_EQ(veyr_Headset_destroy(handle_), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_TRUE(log_.contains(LogLevel::Error, "Invalid object: " + pointerText(handle_)));
    // Already destroyed, so TearDown must not pass the old value again.
    handle_ = nullptr;
}

// A call that took its owner before a destroy keeps the object until it returns.
TEST_F(ApiFrameTest, OwnerTakenBeforeDestroyKeepsTheHeadset)
{
    // Holding the shared pointer plays the part of an exported call still running on another
    // thread.
    std::shared_ptr<ClientHeadset> running = acquireHeadset(handle_);
    ASSERT_TRUE(running);
    std::weak_ptr<ClientHeadset> watch = running;
    ASSERT_EQ(veyr_Headset_destroy(handle_), Veyr_ErrorCode_None);
    EXPECT_FALSE(watch.expired());
    // Destroy takes the handle out of the registry at once, even though the object lives on: new
    // calls are refused while the running one finishes.
    EXPECT_FALSE(acquireHeadset(handle_));
    running.reset();
    EXPECT_TRUE(watch.expired());
    handle_ = nullptr;
}

TEST_F(ApiFrameTest, EntryLineOncePerCallWhenTheKeyIsOn)
{
    Config<ConfigKeys::logApiEntryPoints>::set(true);
    log_.clear(); // the store's line of the write
    Veyr_Vec3 gaze{};
    EXPECT_EQ(veyr_Headset_getGazeVector(handle_, Veyr_Eye_Left, &gaze), Veyr_ErrorCode_None);
    EXPECT_EQ(veyr_Headset_getGazeVector(nullptr, Veyr_Eye_Left, &gaze), Veyr_ErrorCode_API_InvalidArgument);
    // Adds nothing to the expected list below: the null output is refused before the entry line is
    // written. The null key given to veyr_Config_getValue_int further down is refused after it, so
    // that call does leave a line.
    EXPECT_EQ(veyr_Headset_getGazeVector(handle_, Veyr_Eye_Left, nullptr), Veyr_ErrorCode_API_NullInPointer);
    // The empty text itself logs nothing, so the entry line is this call's whole trace. It ends in
    // nullptr because the call has no handle to show.
    EXPECT_EQ(veyr_logText(Veyr_LogLevel_Debug, ""), Veyr_ErrorCode_None);
    int value = 0;
    EXPECT_EQ(veyr_Config_getValue_int(nullptr, &value), Veyr_ErrorCode_API_NullInPointer);
    // Copied before the key is switched off, because that write logs a line of its own.
    const auto logged = messages();
    Config<ConfigKeys::logApiEntryPoints>::set(false);

    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Debug, "ApiEntry: veyr_Headset_getGazeVector " + pointerText(handle_)},
        {LogLevel::Debug, "ApiEntry: veyr_Headset_getGazeVector nullptr"},
        {LogLevel::Error, "Invalid object: nullptr"},
        {LogLevel::Debug, "ApiEntry: veyr_logText nullptr"},
        {LogLevel::Debug, "ApiEntry: veyr_Config_getValue_int nullptr"},
    };
    EXPECT_EQ(logged, expected);

    log_.clear();
    EXPECT_EQ(veyr_Headset_getGazeVector(handle_, Veyr_Eye_Left, &gaze), Veyr_ErrorCode_None);
    EXPECT_TRUE(messages().empty()) << "the key is off by default";
}

TEST_F(ApiFrameTest, EntryLineFollowsTheConfigurationWrite)
{
    // Sets the key by its string name through the exported call, where the test above used the
    // typed one; the next exported call must already follow it.
    ASSERT_EQ(veyr_Config_setValue_bool("CLIENT_LOG_API_ENTRY_POINTS", true), Veyr_ErrorCode_None);
    log_.clear();
    bool ready = false;
    veyr_Headset_isPositionReady(handle_, &ready);
    EXPECT_TRUE(log_.contains(LogLevel::Debug, "ApiEntry: veyr_Headset_isPositionReady " + pointerText(handle_)));
    ASSERT_EQ(veyr_Config_clearValue("CLIENT_LOG_API_ENTRY_POINTS"), Veyr_ErrorCode_None);
}

TEST_F(ApiFrameTest, ArgumentsReachTheOperation)
{
    Veyr_Vec3 gaze{};
    // The eye value is not range checked on the way: 5 must arrive at the stub as 5.
    EXPECT_EQ(veyr_Headset_getGazeVector(handle_, static_cast<Veyr_Eye>(5), &gaze), Veyr_ErrorCode_None);
    EXPECT_EQ(stub_->lastEye, 5);
    EXPECT_EQ(gaze.x, 1.f);

    // Null is accepted as the last argument of these three calls, unlike the null outputs in the
    // table above.
    EXPECT_EQ(veyr_Headset_fetchEyeTrackingData(handle_, nullptr), Veyr_ErrorCode_None);
    EXPECT_EQ(veyr_Headset_fetchPoseData(handle_, nullptr), Veyr_ErrorCode_None);
    EXPECT_EQ(veyr_Headset_waitAndFetchNextEyeTrackingData(handle_, nullptr), Veyr_ErrorCode_None);

    Veyr_CalibrationOptions options{true, true, Veyr_EyeByEyeCalibration_Enabled, Veyr_CalibrationMethod_Spiral};
    EXPECT_EQ(veyr_Headset_startEyeTrackingCalibration(handle_, &options), Veyr_ErrorCode_None);
    EXPECT_TRUE(stub_->lastOptions.lazy);
    // Null options stand for all fields zero. The call before left lazy true in the stub, so the
    // false read now must come from this call and not from the stub's initial state.
    EXPECT_EQ(veyr_Headset_startEyeTrackingCalibration(handle_, nullptr), Veyr_ErrorCode_None);
    EXPECT_FALSE(stub_->lastOptions.lazy);
    EXPECT_FALSE(stub_->lastOptions.restart);
    EXPECT_EQ(stub_->lastOptions.eyeByEye, 0);
    EXPECT_EQ(stub_->lastOptions.method, 0);

    // A bool byte from C that is neither 0 nor 1 counts by its lowest bit.
    // (Called as the ABI passes a bool, one byte in a register, so that the byte can be any.)
    Veyr_CalibrationData data{};
    // Traced: 1 gives true, 2 (binary 10) gives false although it is non-zero, and 3 (binary 11)
    // gives true.
    for (unsigned char byte : {1, 2, 3}) {
        EXPECT_EQ(tickWithByte(handle_, 0.25f, byte, &data), Veyr_ErrorCode_None);
        EXPECT_EQ(stub_->lastTargetVisible, (byte & 1) != 0) << int(byte);
        EXPECT_EQ(stub_->lastIntData, 0);
        EXPECT_EQ(stub_->lastTimeStep, 0.25f);
    }
}

TEST_F(ApiFrameTest, CallsWithLogicOfTheirOwn)
{
    // With the stub answering NotConnected, registering and unregistering capabilities still
    // return None, while veyr_Headset_isHardwareReady passes the code on.
    stub_->code = Veyr_ErrorCode_Connect_NotConnected;
    EXPECT_EQ(veyr_Headset_registerCapabilities(handle_, Veyr_ClientCapabilities_EyeTracking), Veyr_ErrorCode_None);
    EXPECT_FALSE(stub_->lastPassive);
    EXPECT_EQ(veyr_Headset_unregisterCapabilities(handle_, Veyr_ClientCapabilities_EyeTracking), Veyr_ErrorCode_None);
    bool ready = false;
    EXPECT_EQ(veyr_Headset_isHardwareReady(handle_, &ready), Veyr_ErrorCode_Connect_NotConnected);
    stub_->code = Veyr_ErrorCode_None;

    stub_->waitCode = Veyr_ErrorCode_API_Timeout;
    // Counted before the call, so that the growth by exactly one shows the wait reached the stub
    // and nothing followed it.
    auto before = stub_->calls().size();
    EXPECT_EQ(veyr_Headset_waitAndFetchNextEyeTrackingData(handle_, nullptr), Veyr_ErrorCode_API_Timeout);
    EXPECT_EQ(stub_->calls().size(), before + 1) << "no fetch after a failed wait";

    // The stub now reports the object as not found. The handle is good, so API_InvalidArgument
    // here speaks of the id 7; the same id succeeds once found is true again.
    stub_->found = false;
    Veyr_ObjectPose pose{};
    EXPECT_EQ(veyr_Headset_removeGazableObject(handle_, 7), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_EQ(veyr_Headset_updateGazableObject(handle_, 7, &pose), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_EQ(veyr_Headset_removeCameraObject(handle_, 7), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_EQ(veyr_Headset_updateCameraObject(handle_, 7, &pose), Veyr_ErrorCode_API_InvalidArgument);
    stub_->found = true;
    EXPECT_EQ(veyr_Headset_removeCameraObject(handle_, 7), Veyr_ErrorCode_None);

    // The number 77 must come back unchanged from the getter, so neither call checks or clamps the
    // policy.
    EXPECT_EQ(veyr_Headset_setGazeCastPolicy(handle_, static_cast<Veyr_GazeCastPolicy>(77)), Veyr_ErrorCode_None);
    Veyr_GazeCastPolicy policy{};
    EXPECT_EQ(veyr_Headset_getGazeCastPolicy(handle_, &policy), Veyr_ErrorCode_None);
    EXPECT_EQ(policy, 77);
}

TEST_F(ApiFrameTest, ProfileCalls)
{
    EXPECT_EQ(veyr_Headset_renameProfile(handle_, "a", "b"), Veyr_ErrorCode_None);
    // The stub joins the old and the new name in that order, so swapped arguments would show as
    // b>a.
    EXPECT_EQ(stub_->lastName, "a>b");

    std::vector<std::string> got;
    EXPECT_EQ(veyr_Headset_listProfiles(handle_, collect, &got), Veyr_ErrorCode_None);
    // An empty list is a success that never runs the callback.
    EXPECT_TRUE(got.empty());
    stub_->profiles = {"one", "two"};
    EXPECT_EQ(veyr_Headset_listProfiles(handle_, collect, &got), Veyr_ErrorCode_None);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));

    got.clear();
    EXPECT_EQ(veyr_Headset_getCurrentProfile(handle_, collect, &got), Veyr_ErrorCode_None);
    EXPECT_TRUE(got.empty()) << "an empty name calls nothing";
    stub_->currentProfile = "two";
    EXPECT_EQ(veyr_Headset_getCurrentProfile(handle_, collect, &got), Veyr_ErrorCode_None);
    EXPECT_EQ(got, std::vector<std::string>{"two"});

    got.clear();
    EXPECT_EQ(veyr_Headset_getProfileDataPath(handle_, "two", collect, &got), Veyr_ErrorCode_None);
    EXPECT_EQ(got, std::vector<std::string>{""}) << "an empty path is still handed over";

    stub_->code = Veyr_ErrorCode_Profile_DoesntExist;
    // The vector still holds the empty path from the call above, which would hide whether a
    // failing call runs the callback.
    got.clear();
    EXPECT_EQ(veyr_Headset_listProfiles(handle_, collect, &got), Veyr_ErrorCode_Profile_DoesntExist);
    EXPECT_EQ(veyr_Headset_getCurrentProfile(handle_, collect, &got), Veyr_ErrorCode_Profile_DoesntExist);
    EXPECT_EQ(veyr_Headset_getProfileDataPath(handle_, "x", collect, &got), Veyr_ErrorCode_Profile_DoesntExist);
    EXPECT_TRUE(got.empty());
    // The name reaches the headset even though the operation then fails, and its code is returned
    // as it is.
    EXPECT_EQ(veyr_Headset_createProfile(handle_, "new"), Veyr_ErrorCode_Profile_DoesntExist);
    EXPECT_EQ(stub_->lastName, "new");
}

TEST_F(ApiFrameTest, LogTextLevelsAndRefusals)
{
    struct Case {
        // A plain int, so that rows can hold values outside the enumeration, such as 3 and -1.
        int level;
        const char* text;
        Veyr_ErrorCode result;
        std::vector<std::pair<LogLevel, std::string>> lines;
    };
    // Levels are lowered on the way to the log: Warning is written as Debug and Error as Warning.
    // Empty text succeeds without a line. The last row has both a bad level and null text and
    // expects API_InvalidArgument, so the text is checked before the level.
    const Case cases[] = {
        {Veyr_LogLevel_Debug, "d", Veyr_ErrorCode_None, {{LogLevel::Debug, "d"}}},
        {Veyr_LogLevel_Warning, "w", Veyr_ErrorCode_None, {{LogLevel::Debug, "w"}}},
        {Veyr_LogLevel_Error, "e", Veyr_ErrorCode_None, {{LogLevel::Warning, "e"}}},
        {Veyr_LogLevel_Error, "", Veyr_ErrorCode_None, {}},
        {3, "x", Veyr_ErrorCode_API_InvalidEnumValue, {}},
        {-1, "x", Veyr_ErrorCode_API_InvalidEnumValue, {}},
        {-1, nullptr, Veyr_ErrorCode_API_InvalidArgument, {}},
    };
    for (const auto& c : cases) {
        log_.clear();
        EXPECT_EQ(veyr_logText(static_cast<Veyr_LogLevel>(c.level), c.text), c.result) << c.level;
        EXPECT_EQ(messages(), c.lines) << c.level;
    }
}

} // namespace
