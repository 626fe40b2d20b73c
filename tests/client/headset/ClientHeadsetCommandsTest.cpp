// The headset object's commands: each against the simulated service with the reply error
// mapping, their replies read back, the replies the simulated service cannot give (through a
// responder of the test's own), and every command without a service.
// ctest-labels: threads
#include "client/headset/HeadsetFixture.h"

#include "ServerClientCommon/RemoteResponder.h"
#include "support/Thrown.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;
using Fault = VeyrSim::Fault;

namespace {

using Call = std::function<Veyr_ErrorCode(ClientHeadsetImpl&)>;

// One row of the table that the mapping, failure and no-service tests walk through. op is both the
// request expected at the service and the one a fault is set on, so it must match what call sends.
struct Command {
    const char* name;
    ServiceCommand::Operation op;
    Call call;
    bool catches; // a failed exchange is logged and reported as UnknownError rather than thrown
};

// Row order matters for the profile commands: createProfile makes "alpha", renameProfile turns it
// into "beta", and the rows after it use "beta". The simulated service answers Profile_DoesntExist
// to setCurrentProfile and getProfileDataPath for a name it lacks, so moving a row up can break
// its first, fault-free call.
std::vector<Command> commands()
{
    return {
        {"checkSoftwareVersions", ServiceCommand::RUNTIMEINFO, [](auto& h) { return h.checkSoftwareVersions(); }, true},
        {"getSoftwareVersions", ServiceCommand::RUNTIMEINFO,
         [](auto& h) {
             Veyr_Versions v{};
             return h.getSoftwareVersions(v);
         },
         true},
        {"getHardwareInfo", ServiceCommand::GETHEADSETHARDWAREINFO,
         [](auto& h) {
             Veyr_HeadsetHardwareInfo info{};
             return h.getHardwareInfo(info);
         },
         true},
        {"startEyeTrackingCalibration", ServiceCommand::STARTCALIBRATION,
         [](auto& h) {
             return h.startEyeTrackingCalibration(
                 Veyr_CalibrationOptions{false, true, Veyr_EyeByEyeCalibration_Enabled, Veyr_CalibrationMethod_Spiral});
         },
         false},
        {"tickEyeTrackingCalibration", ServiceCommand::TICKCALIBRATION,
         [](auto& h) {
             Veyr_CalibrationData d{};
             return h.tickEyeTrackingCalibration(0.25f, true, 3, d);
         },
         false},
        {"stopEyeTrackingCalibration", ServiceCommand::STOPCALIBRATION,
         [](auto& h) { return h.stopEyeTrackingCalibration(); }, false},
        {"turnOnEyeLEDs", ServiceCommand::TURNONEYELEDS, [](auto& h) { return h.turnOnEyeLEDs(); }, true},
        {"turnOffEyeLEDs", ServiceCommand::TURNOFFEYELEDS, [](auto& h) { return h.turnOffEyeLEDs(); }, true},
        {"setEyeLEDBrightness", ServiceCommand::SETEYELEDBRIGHTNESS,
         [](auto& h) { return h.setEyeLEDBrightness({0.25f, 0.75f}); }, true},
        {"getEyeLEDBrightnessInfo", ServiceCommand::GETEYELEDINFO,
         [](auto& h) {
             EyeLEDBrightnessInfo info;
             return h.getEyeLEDBrightnessInfo(info);
         },
         true},
        {"tareOrientationSensor", ServiceCommand::TAREORIENTATION, [](auto& h) { return h.tareOrientationSensor(); },
         true},
        {"tarePositionSensors", ServiceCommand::TAREPOSITION, [](auto& h) { return h.tarePositionSensors(); }, true},
        {"turnOnPositionTrackingLEDs", ServiceCommand::TURNONPOSITIONTRACKINGLEDS,
         [](auto& h) { return h.turnOnPositionTrackingLEDs(); }, true},
        {"turnOffPositionTrackingLEDs", ServiceCommand::TURNOFFPOSITIONTRACKINGLEDS,
         [](auto& h) { return h.turnOffPositionTrackingLEDs(); }, true},
        {"createProfile", ServiceCommand::CREATEPROFILE, [](auto& h) { return h.createProfile("alpha"); }, false},
        {"renameProfile", ServiceCommand::RENAMEPROFILE, [](auto& h) { return h.renameProfile("alpha", "beta"); },
         false},
        {"setCurrentProfile", ServiceCommand::SETCURRENTPROFILE, [](auto& h) { return h.setCurrentProfile("beta"); },
         false},
        {"getCurrentProfile", ServiceCommand::GETCURRENTPROFILE,
         [](auto& h) {
             std::string name;
             return h.getCurrentProfile(name);
         },
         false},
        {"listProfiles", ServiceCommand::LISTPROFILES,
         [](auto& h) {
             std::vector<std::string> names;
             return h.listProfiles(names);
         },
         false},
        {"getProfileDataPath", ServiceCommand::GETPROFILEDATALOCATION,
         [](auto& h) {
             std::string path;
             return h.getProfileDataPath("beta", path);
         },
         false},
        {"deleteProfile", ServiceCommand::DELETEPROFILE, [](auto& h) { return h.deleteProfile("beta"); }, false},
    };
}

class ClientHeadsetCommandsTest : public HeadsetFixture {
protected:
    // Starts the service before the headset is made, for tests that need working commands from the
    // first call on.
    ClientHeadsetImpl& makeStarted()
    {
        startService();
        ClientHeadsetImpl& h = make(Veyr_ClientCapabilities_EyeTracking);
        // The version query reads the headset-state region: make sure a beat has opened it
        // (the thread's first beat may not have landed yet on a loaded machine).
        beat();
        return h;
    }
    // Scans the whole list and keeps overwriting found, so the latest request with this op wins.
    // If there is none, the result is a default command with an empty clientguid, which
    // CalibrationNeedsEyeTracking uses to show that nothing was sent.
    ServiceCommand lastOf(ServiceCommand::Operation op)
    {
        ServiceCommand found;
        for (auto& c : service_->received())
            if (c.op() == op)
                found = c;
        return found;
    }
};

TEST_F(ClientHeadsetCommandsTest, EveryCommandMapsTheReplyError)
{
    ClientHeadsetImpl& h = makeStarted();
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Veyr_ErrorCode_None, c.call(h));
        // Shows that the call really reached the service under the op in the table and carried
        // this client's guid; a success made up locally would leave an empty guid here.
        EXPECT_EQ(h.clientGuid(), lastOf(c.op).clientguid());

        // errorCode wins whatever its value; a bare Error flag is UnknownError.
        service_->addFault({Fault::Kind::ErrorCode, c.op, Veyr_ErrorCode_Profile_NotAvailable, 1});
        EXPECT_EQ(Veyr_ErrorCode_Profile_NotAvailable, c.call(h));
        // A reply that carries an explicit code 0 counts as success, unlike the bare flag below,
        // which has no code to read.
        service_->addFault({Fault::Kind::ErrorCode, c.op, 0, 1});
        EXPECT_EQ(Veyr_ErrorCode_None, c.call(h));
        service_->addFault({Fault::Kind::ErrorFlag, c.op, 0, 1});
        EXPECT_EQ(Veyr_ErrorCode_UnknownError, c.call(h));
    }
}

TEST_F(ClientHeadsetCommandsTest, AFailedExchangeIsCaughtOrRaisedPerCommand)
{
    ClientHeadsetImpl& h = makeStarted();
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        // Back on a working connection first: the requester reconnects after a broken one.
        ASSERT_TRUE(eventually([&] { return h.turnOnEyeLEDs() == Veyr_ErrorCode_None; }));
        service_->addFault({Fault::Kind::CloseBeforeReply, c.op, 0, 1});
        if (c.catches) {
            EXPECT_EQ(Veyr_ErrorCode_UnknownError, c.call(h));
        } else {
            // These commands let the exception from the broken exchange reach the caller, so a row
            // whose catches value is wrong fails in one branch or the other.
            EXPECT_ANY_THROW(c.call(h));
        }
    }
}

TEST_F(ClientHeadsetCommandsTest, RepliesAreReadBack)
{
    ClientHeadsetImpl& h = makeStarted();

    service_->setRuntimeVersion(1, 4, 0);
    EXPECT_EQ(Veyr_ErrorCode_None, h.checkSoftwareVersions());
    // Against client 1.0.1 both 1.4.0 and 1.0.0 are accepted, so a differing minor or build number
    // does not matter here, while the differing major in 2.0.0 below is refused.
    service_->setRuntimeVersion(1, 0, 0);
    EXPECT_EQ(Veyr_ErrorCode_None, h.checkSoftwareVersions());
    {
        LogCapture& log = freshLog();
        service_->setRuntimeVersion(2, 0, 0);
        EXPECT_EQ(Veyr_ErrorCode_Connect_RuntimeVersionTooOld, h.checkSoftwareVersions());
        EXPECT_TRUE(log.contains(LogLevel::Error, "Server v2.0.0 is not compatible with client v1.0.1"));
    }

    service_->setRuntimeVersion(1, 3, 7);
    // Waits until the headset-state region can be read, because the firmware version checked below
    // is compared with the value in that region.
    ASSERT_TRUE(eventually([&] { return h.fetchSharedMem<SharedMem::HeadsetState_2>().error == 0; }));
    Veyr_Versions v{};
    EXPECT_EQ(Veyr_ErrorCode_None, h.getSoftwareVersions(v));
    // In the order of actual: client 1.0.1, protocol 21, then the runtime version 1.3.7 set just
    // above.
    const int32_t expected[] = {1, 0, 1, 21, 1, 3, 7};
    const int32_t actual[] = {v.clientMajor, v.clientMinor, v.clientBuild, v.clientProtocol,
                              v.runtimeMajor, v.runtimeMinor, v.runtimeBuild};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), std::begin(actual)));
    EXPECT_EQ(h.fetchSharedMem<SharedMem::HeadsetState_2>().value.firmwareVersion, v.firmware);
    EXPECT_EQ(51, v.maxFirmware);
    EXPECT_EQ(40, v.minFirmware);

    Veyr_HeadsetHardwareInfo info;
    // Filling the struct with 'x' first means that terminators and padding found later must have
    // been written by getHardwareInfo.
    std::memset(&info, 'x', sizeof info);
    EXPECT_EQ(Veyr_ErrorCode_None, h.getHardwareInfo(info));
    EXPECT_STREQ("VEYR-SIM-0001", info.serialNumber);
    EXPECT_STREQ("Veyr", info.manufacturer);
    EXPECT_STREQ("Veyr Simulated Headset", info.modelName);
    // The model name is far shorter than 255 characters, so this byte would still be 'x' if the
    // call wrote just the text and one terminator.
    EXPECT_EQ('\0', info.modelName[255]);

    EXPECT_EQ(Veyr_ErrorCode_None, h.setEyeLEDBrightness({0.25f, 0.75f}));
    // Quarters and halves are exact in binary floating point, so these values can be compared with
    // plain equality after the trip through the message.
    EXPECT_EQ(0.25f, lastOf(ServiceCommand::SETEYELEDBRIGHTNESS).eyeledbrightness().left());
    EyeLEDBrightnessInfo led;
    EXPECT_EQ(Veyr_ErrorCode_None, h.getEyeLEDBrightnessInfo(led));
    EXPECT_EQ(0.25f, led.currentBrightnessLeft);
    EXPECT_EQ(0.75f, led.currentBrightnessRight);
    // The default differs from both values set above, which shows that setting the brightness
    // changes the current values and leaves the default alone.
    EXPECT_EQ(0.5f, led.defaultBrightnessLeft);

    EXPECT_EQ(Veyr_ErrorCode_None, h.startEyeTrackingCalibration(Veyr_CalibrationOptions{
                                       true, false, Veyr_EyeByEyeCalibration_Disabled, Veyr_CalibrationMethod_Spiral}));
    // The options travel as plain fields: Disabled arrives as 1 and Spiral as 2. lazy and restart
    // are given opposite values here so that swapping them would show.
    const auto options = lastOf(ServiceCommand::STARTCALIBRATION).calibrationoptions();
    EXPECT_TRUE(options.lazy());
    EXPECT_FALSE(options.restart());
    EXPECT_EQ(1, options.eyebyeye());
    EXPECT_EQ(2, options.method());
    Veyr_CalibrationData data{};
    EXPECT_EQ(Veyr_ErrorCode_None, h.tickEyeTrackingCalibration(0.5f, true, 9, data));
    // The arguments are spread over general fields: the time goes to ticktime, the number 9 to
    // intdata and the flag true to intdata2 as 1.
    const ServiceCommand tick = lastOf(ServiceCommand::TICKCALIBRATION);
    EXPECT_EQ(0.5f, tick.ticktime());
    EXPECT_EQ(9, tick.intdata());
    EXPECT_EQ(1, tick.intdata2());
    EXPECT_FALSE(tick.isinternal());

    std::string current;
    EXPECT_EQ(Veyr_ErrorCode_None, h.createProfile("one"));
    EXPECT_EQ(Veyr_ErrorCode_None, h.createProfile("two"));
    EXPECT_EQ(Veyr_ErrorCode_None, h.setCurrentProfile("two"));
    EXPECT_EQ(Veyr_ErrorCode_None, h.getCurrentProfile(current));
    EXPECT_EQ("two", current);
    // The old entry must be gone afterwards, so listProfiles replaces the vector's contents and
    // does not append. "Default" is in the list although the test did not create it.
    std::vector<std::string> names = {"stale"};
    EXPECT_EQ(Veyr_ErrorCode_None, h.listProfiles(names));
    EXPECT_EQ((std::vector<std::string>{"Default", "one", "two"}), names);
    EXPECT_EQ(Veyr_ErrorCode_Profile_DoesntExist, h.setCurrentProfile("three"));
    // A refused request must leave the caller's string as it was; it is filled once the profile
    // exists.
    std::string path = "untouched";
    EXPECT_EQ(Veyr_ErrorCode_Profile_DoesntExist, h.getProfileDataPath("three", path));
    EXPECT_EQ("untouched", path);
    EXPECT_EQ(Veyr_ErrorCode_None, h.getProfileDataPath("one", path));
    // Just the profile's name is looked for, since the directory around it is up to the service.
    EXPECT_NE(std::string::npos, path.find("one"));
}

TEST_F(ClientHeadsetCommandsTest, RecordingAndPlayback)
{
    ClientHeadsetImpl& h = makeStarted();
    EXPECT_EQ(RecordingState::Off, h.getRecordingState(VideoType::Eye).value());
    h.startRecording(VideoType::Eye, RecordingOptions::BothTogether);
    // The recording option is sent as a number in intdata2, where BothTogether arrives as 3.
    EXPECT_EQ(3, lastOf(ServiceCommand::STARTRECORDING).intdata2());
    EXPECT_EQ(RecordingState::Recording, h.getRecordingState(VideoType::Eye).value());
    // State is kept per video type: recording the eye video leaves the position video off.
    EXPECT_EQ(RecordingState::Off, h.getRecordingState(VideoType::Pos).value());
    h.stopRecording(VideoType::Eye);
    EXPECT_EQ(RecordingState::Off, h.getRecordingState(VideoType::Eye).value());

    h.startPlaying(VideoType::Pos, "take1.vid", true);
    // The file name, the flag and the video type travel in separate fields; VideoType::Pos arrives
    // as 1.
    const ServiceCommand play = lastOf(ServiceCommand::STARTPLAYBACK);
    EXPECT_EQ("take1.vid", play.stringdata(0));
    EXPECT_TRUE(play.booldata());
    EXPECT_EQ(1, play.intdata());
    EXPECT_EQ(PlayingState::Play, h.getPlayingState(VideoType::Pos).value());
    h.pausePlaying(VideoType::Pos);
    EXPECT_EQ(PlayingState::Pause, h.getPlayingState(VideoType::Pos).value());
    h.stopPlaying(VideoType::Pos);
    EXPECT_EQ(PlayingState::Off, h.getPlayingState(VideoType::Pos).value());

    LogCapture& log = freshLog();
    h.startPlaying(VideoType::Eye, "", false); // the service refuses an empty file name
    // startPlaying returns nothing, so the log is where a refusal shows. The command name appears
    // twice, once from each part of the message.
    EXPECT_TRUE(log.contains(LogLevel::Error, "startPlaying: startPlaying: VeyrPublic::ErrorCode::API_InvalidArgument"));
    service_->addFault({Fault::Kind::ErrorFlag, ServiceCommand::ISRECORDING, 0, 1});
    // A refused state query gives an empty result, so callers can tell "unknown" from
    // RecordingState::Off.
    EXPECT_FALSE(h.getRecordingState(VideoType::Eye).hasValue());
}

// The recording and playback commands report no code: a reply's error (its errorCode, or
// UnknownError for a bare Error flag) becomes one Error line that names the command and the code.
TEST_F(ClientHeadsetCommandsTest, RecordingAndPlaybackLogTheReplyError)
{
    ClientHeadsetImpl& h = makeStarted();
    struct Case {
        ServiceCommand::Operation op;
        std::function<void(ClientHeadsetImpl&)> call;
        // Everything in the log line before the error's name. The recording commands include their
        // arguments, the playback commands do not.
        const char* prefix;
    };
    const Case cases[] = {
        {ServiceCommand::STARTRECORDING, [](auto& h) { h.startRecording(VideoType::Pos, RecordingOptions::Raw); },
         "StartRecording(VideoType::Pos, RecordingOptions::Raw): startRecording: "},
        {ServiceCommand::STOPRECORDING, [](auto& h) { h.stopRecording(VideoType::Eye); },
         "stopRecording(VideoType::Eye): stopRecording: "},
        {ServiceCommand::STARTPLAYBACK, [](auto& h) { h.startPlaying(VideoType::Eye, "take.vid", false); },
         "startPlaying: startPlaying: "},
        {ServiceCommand::PAUSEPLAYBACK, [](auto& h) { h.pausePlaying(VideoType::Eye); }, "pausePlaying: pausePlaying: "},
        {ServiceCommand::OFFPLAYBACK, [](auto& h) { h.stopPlaying(VideoType::Eye); }, "stopPlaying: stopPlaying: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // Each case starts with a fresh log, so an Error line from an earlier case can neither
        // fail the clean run nor satisfy a later check.
        LogCapture& log = freshLog();
        c.call(h);
        EXPECT_EQ(h.clientGuid(), lastOf(c.op).clientguid());
        // The first call has no fault set and must not log an error; otherwise the lines expected
        // below would prove little.
        for (const auto& line : log.lines())
            EXPECT_NE(LogLevel::Error, line.first) << line.second;
        service_->addFault({Fault::Kind::ErrorCode, c.op, Veyr_ErrorCode_Profile_NotAvailable, 1});
        c.call(h);
        EXPECT_TRUE(log.contains(LogLevel::Error, c.prefix + std::string("VeyrPublic::ErrorCode::Profile_NotAvailable")));
        // The same log can serve for both faults because the expected lines end in different
        // names, Profile_NotAvailable and UnknownError.
        service_->addFault({Fault::Kind::ErrorFlag, c.op, 0, 1});
        c.call(h);
        EXPECT_TRUE(log.contains(LogLevel::Error, c.prefix + std::string("VeyrPublic::ErrorCode::UnknownError")));
    }
    // The state queries answer nothing for a refused reply.
    service_->addFault({Fault::Kind::ErrorCode, ServiceCommand::ISPLAYING, Veyr_ErrorCode_Profile_NotAvailable, 1});
    EXPECT_FALSE(h.getPlayingState(VideoType::Eye).hasValue());
    // The fault is used up by the query before, so the same query has a value again at once.
    EXPECT_TRUE(h.getPlayingState(VideoType::Eye).hasValue());
}

// A client made without the eye tracking capability is refused although the service is running, so
// the code comes from the client's own check and not from a lost connection.
TEST_F(ClientHeadsetCommandsTest, CalibrationNeedsEyeTracking)
{
    startService();
    ClientHeadsetImpl& h = make(Veyr_ClientCapabilities_OrientationTracking);
    Veyr_CalibrationData data;
    // With every byte set to a known non-zero pattern, the memcmp below notices even a zero
    // written into the output by the refused tick.
    std::memset(&data, 0x5a, sizeof data);
    const Veyr_CalibrationData before = data;
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.tickEyeTrackingCalibration(0.f, false, 0, data));
    EXPECT_EQ(0, std::memcmp(&before, &data, sizeof data));
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.startEyeTrackingCalibration(Veyr_CalibrationOptions{}));
    EXPECT_EQ(Veyr_ErrorCode_API_NotRegistered, h.stopEyeTrackingCalibration());
    EXPECT_TRUE(lastOf(ServiceCommand::STARTCALIBRATION).clientguid().empty()) << "nothing was sent";
}

// No service is started here. Even the rows whose catches is false must return a code, since a
// request that was never sent is not a failed exchange and does not throw.
TEST_F(ClientHeadsetCommandsTest, WithoutServiceEveryCommandExpiresUnsent)
{
    ClientHeadsetImpl& h = make(Veyr_ClientCapabilities_EyeTracking);
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Veyr_ErrorCode_Connect_NotConnected, c.call(h));
        const auto elapsed = millisecondsSince(start);
        // The lower bound shows that a command waits for a connection before giving up, and the
        // upper one that the wait is limited. A command that gave up at once would fail the first
        // check.
        EXPECT_GE(elapsed, 95);
        EXPECT_LT(elapsed, 1000);
    }
    // Taken after the loop, so that lines logged by the commands above do not count in the check
    // for an empty log.
    LogCapture& log = freshLog();
    EXPECT_FALSE(h.getRecordingState(VideoType::Eye).hasValue());
    EXPECT_FALSE(h.getPlayingState(VideoType::Eye).hasValue());
    // Without a connection the two state queries stay silent and just return no value, whereas
    // startRecording, which has no result to return, logs an Error line.
    EXPECT_TRUE(log.messages().empty());
    h.startRecording(VideoType::Eye, RecordingOptions::Raw);
    EXPECT_TRUE(log.contains(LogLevel::Error, "StartRecording(VideoType::Eye, RecordingOptions::Raw): startRecording: "
                                              "VeyrPublic::ErrorCode::Connect_NotConnected"));
}

// Replies the simulated service never gives, from a responder of the test's own.
class ClientHeadsetRepliesTest : public HeadsetFixture {
protected:
    using Answer = std::function<void(const ServiceCommand&, ServerResponse&)>;

    // A static lets the two lambdas given to ConfigOption read and write the path without
    // capturing the fixture. It outlives each test, so makeAnswering sets it again before making
    // the responder.
    static std::string& path()
    {
        static std::string p;
        return p;
    }
    // Puts a responder on the fixture's socket path in place of the simulated service and connects
    // a headset to it. The answer is stored before the callback that calls it is set, and the
    // responder exists before the headset is made.
    ClientHeadsetImpl& makeAnswering(Answer answer)
    {
        path() = socketPath_;
        answer_ = std::move(answer);
        responder_ = RemoteResponder::make(
            *alm_, ConfigOption<std::string>{[] { return path(); }, [](const std::string& p) { path() = p; }});
        responder_->setCallback([this](MemBuf<unsigned char const> payload, FileDescriptor) {
            ServiceCommand command;
            command.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
            ServerResponse reply;
            // The reply starts as a success, so an answer that sets nothing means "succeeded, with
            // every value missing".
            reply.set_error(false);
            // Keepalives get the plain success and bypass the answer. Answers here capture locals
            // of the test body by reference, so a keepalive that arrives after the body has ended
            // does not touch them.
            if (command.op() != ServiceCommand::KEEPALIVE)
                answer_(command, reply);
            RemoteResponse response;
            response.payload = reply.SerializeAsString();
            return response;
        });
        ClientHeadsetImpl& h = make(Veyr_ClientCapabilities_EyeTracking);
        // This probe goes through the test's answer too, so an answer must leave turnOnEyeLEDs
        // successful. EXPECT is used because a fatal ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(eventually([&] { return h.turnOnEyeLEDs() == Veyr_ErrorCode_None; }));
        return h;
    }
    // The headset goes first, while the responder can still reply to it. Left to the base class,
    // it would be destroyed after responder_ and answer_, because members of a derived class are
    // destroyed before those of its base.
    ~ClientHeadsetRepliesTest() override
    {
        headset_.reset();
        responder_ = Optional<RemoteResponder>();
    }

    Answer answer_;
    Optional<RemoteResponder> responder_;
};

TEST_F(ClientHeadsetRepliesTest, HardwareTextsAreCutAndKeptAscii)
{
    ClientHeadsetImpl& h = makeAnswering([](const ServiceCommand&, ServerResponse& r) {
        auto* hw = r.mutable_headsethardwareinfo();
        hw->set_serialnumber(std::string(300, 'S'));
        hw->set_manufacturer("");
        // The literal is split because a hex escape takes in every hex digit that follows, so the
        // 'e' would become part of \x9f. The escapes are the two-byte UTF-8 forms of two non-ASCII
        // letters.
        hw->set_modelname("Gr\xc3\xbc\xc3\x9f" "e X");
    });
    Veyr_HeadsetHardwareInfo info;
    std::memset(&info, 'x', sizeof info);
    EXPECT_EQ(Veyr_ErrorCode_None, h.getHardwareInfo(info));
    // 300 characters are cut to 255, which leaves room for the terminator. The comparison reads up
    // to the first zero byte, so it checks the terminator as well.
    EXPECT_EQ(std::string(255, 'S'), info.serialNumber);
    EXPECT_STREQ("", info.manufacturer);
    // All four bytes of the two non-ASCII letters are dropped, with nothing put in their place:
    // "Gr" and "e X" close up.
    EXPECT_STREQ("Gre X", info.modelName);
    EXPECT_EQ('\0', info.manufacturer[255]);
}

TEST_F(ClientHeadsetRepliesTest, CalibrationTickReadsTheReply)
{
    // Captured by reference, so changing it between two ticks changes the next reply.
    int method = 3;
    ClientHeadsetImpl& h = makeAnswering([&](const ServiceCommand&, ServerResponse& r) {
        auto* c = r.mutable_calibrationdata();
        c->set_state(3);
        c->set_method(method);
        auto* t = c->mutable_targetl();
        t->mutable_position()->set_x(0.5);
        t->mutable_position()->set_y(-1.25);
        t->mutable_position()->set_z(2.0);
        t->set_size(0.125f);
    });
    Veyr_CalibrationData d{};
    EXPECT_EQ(Veyr_ErrorCode_None, h.tickEyeTrackingCalibration(1.f, false, 0, d));
    // The method number in the reply is turned into the enum: 3 reads as Default here, and 0 as
    // OnePoint in the second tick.
    EXPECT_EQ(Veyr_CalibrationMethod_Default, d.method);
    EXPECT_EQ(Veyr_CalibrationState_CollectingData, d.state);
    EXPECT_EQ(-1.25f, d.targetL.position.y);
    EXPECT_EQ(0.125f, d.targetL.size);
    // The reply sets no right target, and its size reads as zero.
    EXPECT_EQ(0.f, d.targetR.size);
    method = 0;
    EXPECT_EQ(Veyr_ErrorCode_None, h.tickEyeTrackingCalibration(1.f, false, 0, d));
    EXPECT_EQ(Veyr_CalibrationMethod_OnePoint, d.method);
}

TEST_F(ClientHeadsetRepliesTest, MissingOrInvalidReplyValues)
{
    // These two steer the answer from the test body. The reply carries at most an integer, so
    // strings and the brightness block are missing throughout.
    int64_t state = 0;
    bool withInt = true;
    ClientHeadsetImpl& h = makeAnswering([&](const ServiceCommand&, ServerResponse& r) {
        if (withInt)
            r.set_intdata(state);
    });
    // A missing profile name is not an error: the call succeeds and clears the string. A missing
    // data path, below, is reported as UnknownError and leaves the caller's string alone.
    std::string current = "stale";
    EXPECT_EQ(Veyr_ErrorCode_None, h.getCurrentProfile(current));
    EXPECT_EQ("", current);
    std::string path = "untouched";
    {
        LogCapture& log = freshLog();
        EXPECT_EQ(Veyr_ErrorCode_UnknownError, h.getProfileDataPath("a", path));
        EXPECT_EQ("untouched", path);
        EXPECT_TRUE(log.contains(LogLevel::Error, "getProfileDataPath empty response from server"));
    }
    // Starting from ones shows that a missing brightness block overwrites the caller's values with
    // zeros and still counts as success.
    EyeLEDBrightnessInfo led{1.f, 1.f, 1.f, 1.f};
    EXPECT_EQ(Veyr_ErrorCode_None, h.getEyeLEDBrightnessInfo(led));
    EXPECT_EQ(0.f, led.currentBrightnessRight);

    // The same number is valid for one query and not for the other: 2 means Pause for playback,
    // but it is refused as a recording state, which gives no value and an Error line.
    state = 2;
    EXPECT_EQ(PlayingState::Pause, h.getPlayingState(VideoType::Eye).value());
    LogCapture& log = freshLog();
    EXPECT_FALSE(h.getRecordingState(VideoType::Eye).hasValue());
    EXPECT_TRUE(log.contains(LogLevel::Error, "getRecordingState: Invalid recording state: RecordingState(2)"));
    // With no integer at all the query must not fall back to 0, which would look like a real
    // state; it returns no value and logs what is missing.
    withInt = false;
    EXPECT_FALSE(h.getPlayingState(VideoType::Eye).hasValue());
    EXPECT_TRUE(log.contains(LogLevel::Error, "getPlayingState: Missing int data"));
}

TEST_F(ClientHeadsetRepliesTest, MalformedEyeFrameLocationsAreRefused)
{
    // Read by the answer through a reference, so each case below can set the strings of the next
    // location reply.
    std::vector<std::string> names;
    ClientHeadsetImpl& h = makeAnswering([&](const ServiceCommand& c, ServerResponse& r) {
        // Other commands get an empty success, which the connection probe in makeAnswering depends
        // on.
        if (c.op() == ServiceCommand::GETEYEFRAMESYNCLOCATION)
            for (const auto& n : names)
                r.add_stringdata(n);
    });
    // A location reply needs exactly one string, and it must not be empty. None or two give the
    // "missing" message, while a single empty one is an invalid location.
    struct Case {
        std::vector<std::string> names;
        const char* message;
    } cases[] = {
        {{}, "getframesynclocation missing string data"},
        {{"/a", "/b"}, "getframesynclocation missing string data"},
        {{""}, "invalid location"},
    };
    for (const auto& c : cases) {
        names = c.names;
        // Caught by hand because the text has to be compared as well; EXPECT_THROW would check
        // just the type.
        try {
            h.waitForNextEyeFrame();
            ADD_FAILURE() << "no throw for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.message, e.what());
        }
    }
    // A name that no semaphore carries fails too, and is asked for again next time.
    names = {"/veyr-test-no-such-sync"};
    EXPECT_THROW(h.waitForNextEyeFrame(), std::runtime_error);
    EXPECT_THROW(h.waitForNextEyeFrame(), std::runtime_error);
}

// An empty file under the semaphore's name used to be mapped as one, and the wait died with
// SIGBUS; such names fail as a missing semaphore does.
TEST_F(ClientHeadsetRepliesTest, EyeFrameLocationsThatAreNoSemaphoreFailAsAMissingOne)
{
    // The process id in the name keeps test processes that run side by side from using the same
    // file.
    const std::string location = "/vts" + std::to_string(::getpid());
    // On Linux, glibc keeps a named semaphore "/name" as the file /dev/shm/sem.name, so the
    // leading slash is dropped. This lets the test place other things where the semaphore would
    // be.
    const std::string path = "/dev/shm/sem." + location.substr(1);
    // Atomic because the answer may run on a different thread from the one that reads the count.
    std::atomic<size_t> requests{0};
    ClientHeadsetImpl& h = makeAnswering([&](const ServiceCommand& c, ServerResponse& r) {
        if (c.op() == ServiceCommand::GETEYEFRAMESYNCLOCATION) {
            ++requests;
            r.add_stringdata(location);
        }
    });
    auto fileOf = [&](size_t bytes) {
        // bytes is copied because the inner function runs after fileOf has returned. The stream is
        // a temporary, so the file is closed, with its full size, before true is returned.
        return [&, bytes] {
            std::ofstream(path, std::ios::binary) << std::string(bytes, '\0');
            return true;
        };
    };
    struct Case {
        const char* kind;
        std::function<bool()> make;
    };
    // The cases differ in what is found under the name: nothing, a file of no bytes, one a single
    // byte short of a sem_t, and something that is not a regular file.
    const Case cases[] = {
        {"missing", [] { return true; }},
        {"empty file", fileOf(0)},
        {"file smaller than a semaphore", fileOf(sizeof(sem_t) - 1)},
        {"fifo", [&] { return ::mkfifo(path.c_str(), 0666) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ::unlink(path.c_str());
        // The name has just been cleared, since mkfifo fails if a file from the previous case is
        // still there, and the "missing" case needs nothing under the name.
        ASSERT_TRUE(c.make());
        const size_t before = requests;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string error = thrownText([&] { h.waitForNextEyeFrame(); });
            // rfind with position 0 gives 0 only if the text starts with this prefix. The reason
            // after it is left open, because it can differ from case to case.
            EXPECT_EQ(0u, error.rfind("Error opening sync signal " + location + ": unable to open: ", 0)) << error;
            // Either no sync object or one that is not valid will do; what must not remain is an
            // object that looks usable.
            EXPECT_FALSE(h.eyeFrameSync() && h.eyeFrameSync()->isValid());
        }
        // Two failed attempts must make two requests, so a location that could not be opened is
        // not remembered.
        EXPECT_EQ(before + 2, requests.load()) << "the location is asked for again";
    }
    ::unlink(path.c_str());
}

} // namespace
