// The headset object's commands to the runtime service: versions, hardware information,
// calibration, eye LEDs, sensor tare, position LEDs, recording and playback, and profiles.
// Each is one request through pollingNetworkRequest; none keeps state on the client side.
#include "client/headset/ClientHeadsetImpl.h"

#include "client/headset/Caught.h"
#include "common/EnumText.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "common/Trace.h"

#include <cstring>

namespace Veyr {
namespace {

// These bounds are reported through getSoftwareVersions and compared with nothing here; the flag
// for a headset that is too old comes from the shared headset record instead.
constexpr int32_t kMaxFirmwareVersion = 51;
constexpr int32_t kMinFirmwareVersion = 40;

// Writes version only when the request succeeds. On an error the caller's value stays, so both
// callers pass in a preset one. A successful reply that carries no version still overwrites it,
// with 0.0.0.
Veyr_ErrorCode getServerVersion(ClientHeadsetImpl& headset, SoftwareVersion& version)
{
    ServerResponse reply;
    const Veyr_ErrorCode r = headset.pollingNetworkRequest(ServiceCommand::RUNTIMEINFO, &reply);
    if (r == Veyr_ErrorCode_None) {
        const Version& v = reply.version(); // the default instance, all zero, when absent
        version = SoftwareVersion{v.major_num(), v.minor_num(), v.build_num()};
    }
    return r;
}

// At most 255 bytes of the text, ASCII only, the rest of the field zero: always terminated.
void copyAscii(char (&field)[256], const std::string& text)
{
    // Zeroing the whole field first supplies the terminator and wipes the tail of any longer text
    // that stood there before.
    std::memset(field, 0, sizeof field);
    size_t out = 0;
    // The limit counts bytes read, not bytes kept. Of a 300-byte text the first 255 are looked at,
    // and if 5 of them are 0x80 or above, 250 characters come out. Index 255 is not written here,
    // so the last zero survives.
    for (size_t i = 0; i < text.size() && i < sizeof field - 1; ++i) {
        // Where plain char is signed, a byte such as 0xC3 would be negative and pass the test
        // below, hence the unsigned view. Every byte of a multi-byte UTF-8 character is 0x80 or
        // above, so such a character disappears whole and the text closes up: "Aé1" becomes "A1".
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
            field[out++] = static_cast<char>(c);
    }
}

// An absent position reads as the default instance, so such a target sits at 0, 0, 0 and cannot be
// told from one really placed there.
Veyr_CalibrationTarget toTarget(const ServerResponse::CalibrationTarget& target)
{
    const ServerResponse::Vec3& p = target.position();
    return Veyr_CalibrationTarget{
        Veyr_Vec3{static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())}, target.size()};
}

// Asks the service for the state of one stream type and turns the integer in the reply into State.
// The range test is the one check before the cast, so State's values must run from 0 to maxValue
// without gaps.
template <class State>
Optional<State> stateQuery(ClientHeadsetImpl& headset, ServiceCommand::Operation op, VideoType type,
                           const char* prefix, int32_t maxValue, const char* invalidText)
{
    return caught(std::string(prefix) + ": ", [&]() -> Optional<State> {
        ServiceCommand command;
        command.set_intdata(static_cast<int64_t>(type));
        ServerResponse reply;
        const Veyr_ErrorCode r = headset.pollingNetworkRequest(op, &reply, &command);
        // Having no connection is an ordinary answer here and gives an empty result, so it must be
        // picked out before CheckError sees the code.
        if (r == Veyr_ErrorCode_Connect_NotConnected)
            return {};
        CheckError(r, prefix);
        // An absent field would read as 0, which passes the range test and would look like a real
        // state.
        if (!reply.has_intdata())
            Details::ThrowStream("Missing int data");
        // Just the low 32 bits count, reread as signed: 0x100000001 gives 1, while -1 becomes the
        // pattern 0xffffffff and comes back as -1, which the next test rejects.
        const auto value = static_cast<int32_t>(static_cast<uint64_t>(reply.intdata()) & 0xffffffffu);
        if (value < 0 || value > maxValue)
            Details::ThrowStream(invalidText) << stringForEnumImpl(static_cast<State>(value));
        return static_cast<State>(value);
    });
}

} // namespace

// A failed request returns its own error, so RuntimeVersionTooOld means that the service did
// answer and areCompatible refused the pair of versions.
Veyr_ErrorCode ClientHeadsetImpl::checkSoftwareVersions()
{
    Trace::Headset::logCheckSoftwareVersions();
    return caught("Unable to check the version of the Veyr runtime service: ", [&] {
        SoftwareVersion server{0, 0, 0};
        const Veyr_ErrorCode r = getServerVersion(*this, server);
        if (r != Veyr_ErrorCode_None)
            return r;
        if (SoftwareVersion::areCompatible(server, Ver::Software::version, false))
            return Veyr_ErrorCode_None;
        Log(LogLevel::Error) << "Server v" << server << " is not compatible with client v" << Ver::Software::version;
        return Veyr_ErrorCode_Connect_RuntimeVersionTooOld;
    });
}

// Collects what it can instead of stopping at the first failure: versions is also filled when the
// service or the shared record returns an error. The return value gives the service's error
// priority and falls back to the shared record's.
Veyr_ErrorCode ClientHeadsetImpl::getSoftwareVersions(Veyr_Versions& versions)
{
    Trace::Headset::logGetSoftwareVersions();
    return caught("Unable to check the version of the Veyr runtime service: ", [&] {
        SoftwareVersion server{0, 0, 0};
        const Veyr_ErrorCode serverError = getServerVersion(*this, server);
        // Marks the runtime version as unknown. Without this a failed request would leave 0.0.0,
        // which is also what a reply without a version produces.
        if (serverError != Veyr_ErrorCode_None)
            server = SoftwareVersion{-1, -1, -1};
        // Firmware data comes from shared memory and not from the request above, so either source
        // can fail while the other still delivers.
        const auto state = fetchSharedMem<SharedMem::HeadsetState_2>();
        const bool stateUsable = isUsable(state.error);

        // Filled as a local and copied out in one step at the end, so an exception before that
        // leaves the caller's structure as it was.
        Veyr_Versions v{};
        v.clientMajor = Ver::Software::version.major;
        v.clientMinor = Ver::Software::version.minor;
        v.clientBuild = Ver::Software::version.build;
        v.clientProtocol = protocolVersion;
        v.runtimeMajor = server.major;
        v.runtimeMinor = server.minor;
        v.runtimeBuild = server.build;
        v.firmware = stateUsable ? state.value.firmwareVersion : -1;
        v.maxFirmware = kMaxFirmwareVersion;
        v.minFirmware = kMinFirmwareVersion;
        // False also covers the unknown case: with an unusable record this stays false while
        // firmware is -1, so a reader has to look at both.
        v.tooOldHeadsetConnected = stateUsable && state.value.firmwareTooOld != 0;
        versions = v;
        return serverError != Veyr_ErrorCode_None ? serverError : state.error;
    });
}

// Writes the three text fields of info and only after a successful request; a failure leaves what
// the caller had there.
Veyr_ErrorCode ClientHeadsetImpl::getHardwareInfo(Veyr_HeadsetHardwareInfo& info)
{
    return caught("Unable to get the hardware information for the Veyr headset: ", [&] {
        ServerResponse reply;
        const Veyr_ErrorCode r = pollingNetworkRequest(ServiceCommand::GETHEADSETHARDWAREINFO, &reply);
        if (r != Veyr_ErrorCode_None)
            return r;
        // Texts from the service end up in fixed C fields the application prints: cut and
        // limited to ASCII here.
        const ServerResponse::HeadsetHardwareInfo& hw = reply.headsethardwareinfo();
        copyAscii(info.serialNumber, hw.serialnumber());
        copyAscii(info.manufacturer, hw.manufacturer());
        copyAscii(info.modelName, hw.modelname());
        return Veyr_ErrorCode_None;
    });
}

// Registration is checked before anything is logged or sent. The request is not wrapped in caught,
// so an exception raised on the way passes on to the caller.
Veyr_ErrorCode ClientHeadsetImpl::startEyeTrackingCalibration(const Veyr_CalibrationOptions& options)
{
    if (!isRegistered(Veyr_ClientCapabilities_EyeTracking))
        return Veyr_ErrorCode_API_NotRegistered;
    Log(LogLevel::Debug) << "Start eye tracking calibration (lazy=" << (options.lazy ? "true" : "false")
                         << ", restart=" << (options.restart ? "true" : "false") << ", eyeByEye=" << options.eyeByEye
                         << ", method=" << options.method << ")";
    ServiceCommand command;
    // The sub-message is created inside command, which keeps owning it; the pointer must not
    // outlive command or be freed.
    ServiceCommand::CalibrationOptions* o = command.mutable_calibrationoptions();
    o->set_lazy(options.lazy);
    o->set_restart(options.restart);
    o->set_eyebyeye(static_cast<int32_t>(options.eyeByEye));
    o->set_method(static_cast<int32_t>(options.method));
    return pollingNetworkRequest(ServiceCommand::STARTCALIBRATION, nullptr, &command);
}

// Has the same registration check as the start. No reply object is passed, so the returned code is
// the whole answer.
Veyr_ErrorCode ClientHeadsetImpl::stopEyeTrackingCalibration()
{
    if (!isRegistered(Veyr_ClientCapabilities_EyeTracking))
        return Veyr_ErrorCode_API_NotRegistered;
    Log(LogLevel::Debug) << "Stopping eye tracking Calibration";
    return pollingNetworkRequest(ServiceCommand::STOPCALIBRATION);
}

// Sends one calibration step and brings back the state, the method and a target for each eye.
// Without registration outData is not touched. After a failed request it holds the defaults set
// below, so a caller does not go on with the targets of the previous tick.
Veyr_ErrorCode ClientHeadsetImpl::tickEyeTrackingCalibration(float timeStep, bool targetVisible, int intData,
                                                             Veyr_CalibrationData& outData)
{
    if (!isRegistered(Veyr_ClientCapabilities_EyeTracking))
        return Veyr_ErrorCode_API_NotRegistered;
    outData = Veyr_CalibrationData{};
    outData.method = Veyr_CalibrationMethod_Spiral;

    ServiceCommand command;
    command.set_ticktime(timeStep);
    command.set_intdata(intData);
    // The flag travels as 1 or 0 in the second integer field, while intData has the first. Nothing
    // but the field distinguishes them, so the two must not be swapped.
    command.set_intdata2(targetVisible ? 1 : 0);
    command.set_isinternal(isInternal());
    ServerResponse reply;
    const Veyr_ErrorCode r = pollingNetworkRequest(ServiceCommand::TICKCALIBRATION, &reply, &command);
    if (r != Veyr_ErrorCode_None)
        return r;

    const ServerResponse::CalibrationData& c = reply.calibrationdata();
    outData.state = static_cast<Veyr_CalibrationState>(c.state());
    // The service counts methods from 0 and the public enum lies one higher: 0 becomes 1 and 2
    // becomes 3. Any other number, such as 3 or -1, turns into Default instead of an unchecked
    // enum value.
    outData.method = c.method() >= 0 && c.method() <= 2 ? static_cast<Veyr_CalibrationMethod>(c.method() + 1)
                                                          : Veyr_CalibrationMethod_Default;
    outData.targetL = toTarget(c.targetl());
    outData.targetR = toTarget(c.targetr());
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode ClientHeadsetImpl::turnOnEyeLEDs()
{
    return caught("turnOnEyeLEDs: ", [&] { return pollingNetworkRequest(ServiceCommand::TURNONEYELEDS); });
}

Veyr_ErrorCode ClientHeadsetImpl::turnOffEyeLEDs()
{
    return caught("turnOffEyeLEDs: ", [&] { return pollingNetworkRequest(ServiceCommand::TURNOFFEYELEDS); });
}

// Replaces info as a whole after success and leaves it alone on an error.
Veyr_ErrorCode ClientHeadsetImpl::getEyeLEDBrightnessInfo(EyeLEDBrightnessInfo& info)
{
    return caught("getEyeLEDBrightnessInfo: ", [&] {
        ServerResponse reply;
        const Veyr_ErrorCode r = pollingNetworkRequest(ServiceCommand::GETEYELEDINFO, &reply);
        if (r != Veyr_ErrorCode_None)
            return r;
        const ServerResponse::EyeLEDInfo& led = reply.eyeledinfo();
        // The values are matched by position: default left, default right, current left, current
        // right. The list has to follow the declaration order of EyeLEDBrightnessInfo.
        info = EyeLEDBrightnessInfo{led.defaultbrightnessleft(), led.defaultbrightnessright(),
                                    led.currentbrightnessleft(), led.currentbrightnessright()};
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode ClientHeadsetImpl::setEyeLEDBrightness(Stereo<NormalizedIntensity> brightness)
{
    return caught("etEyeLEDBrightness: ", [&] {
        ServiceCommand command;
        // Both calls reach the same sub-message: the first creates it inside command and the
        // second finds it there.
        command.mutable_eyeledbrightness()->set_left(brightness.left);
        command.mutable_eyeledbrightness()->set_right(brightness.right);
        return pollingNetworkRequest(ServiceCommand::SETEYELEDBRIGHTNESS, nullptr, &command);
    });
}

// The trace entry is made before the request, so it appears for attempts that fail as well.
Veyr_ErrorCode ClientHeadsetImpl::tareOrientationSensor()
{
    Trace::Headset::logTareOrientationSensor();
    return caught("TareOrientationSensor: ", [&] { return pollingNetworkRequest(ServiceCommand::TAREORIENTATION); });
}

Veyr_ErrorCode ClientHeadsetImpl::tarePositionSensors()
{
    Trace::Headset::logTarePositionSensors();
    return caught("TarePositionSensors: ", [&] { return pollingNetworkRequest(ServiceCommand::TAREPOSITION); });
}

Veyr_ErrorCode ClientHeadsetImpl::turnOnPositionTrackingLEDs()
{
    Trace::Headset::logTurnOnPositionTrackingLEDs();
    return caught("turnOnPositionTrackingLEDs: ",
                  [&] { return pollingNetworkRequest(ServiceCommand::TURNONPOSITIONTRACKINGLEDS); });
}

Veyr_ErrorCode ClientHeadsetImpl::turnOffPositionTrackingLEDs()
{
    Trace::Headset::logTurnOffPositionTrackingLEDs();
    return caught("turnOffPositionTrackingLEDs: ",
                  [&] { return pollingNetworkRequest(ServiceCommand::TURNOFFPOSITIONTRACKINGLEDS); });
}

// With no return value, a failing code can show itself only through CheckError inside caught. The
// prefix therefore names the stream type and the options that were asked for.
void ClientHeadsetImpl::startRecording(VideoType type, RecordingOptions options)
{
    caught("StartRecording(" + stringForEnumImpl(type) + ", " + stringForEnumImpl(options) + "): ", [&] {
        ServiceCommand command;
        // The type goes into the first integer field and the options into the second; the stop and
        // state requests use the first field for the type too.
        command.set_intdata(static_cast<int64_t>(type));
        command.set_intdata2(static_cast<int64_t>(options));
        CheckError(pollingNetworkRequest(ServiceCommand::STARTRECORDING, nullptr, &command), "startRecording");
    });
}

void ClientHeadsetImpl::stopRecording(VideoType type)
{
    caught("stopRecording(" + stringForEnumImpl(type) + "): ", [&] {
        ServiceCommand command;
        command.set_intdata(static_cast<int64_t>(type));
        CheckError(pollingNetworkRequest(ServiceCommand::STOPRECORDING, nullptr, &command), "stopRecording");
    });
}

// Accepts 0 and 1 as states. An empty result includes the case of no connection, so it must not be
// read as "not recording".
Optional<RecordingState> ClientHeadsetImpl::getRecordingState(VideoType type)
{
    return stateQuery<RecordingState>(*this, ServiceCommand::ISRECORDING, type, "getRecordingState", 1,
                                      "Invalid recording state: ");
}

void ClientHeadsetImpl::startPlaying(VideoType type, std::string fileName, bool flag)
{
    caught("startPlaying: ", [&] {
        ServiceCommand command;
        // fileName is this method's own copy, so moving it spares a second copy and leaves the
        // caller's string alone. It must not be read after this line.
        command.add_stringdata(std::move(fileName));
        command.set_intdata(static_cast<int64_t>(type));
        command.set_booldata(flag);
        CheckError(pollingNetworkRequest(ServiceCommand::STARTPLAYBACK, nullptr, &command), "startPlaying");
    });
}

void ClientHeadsetImpl::pausePlaying(VideoType type)
{
    caught("pausePlaying: ", [&] {
        ServiceCommand command;
        command.set_intdata(static_cast<int64_t>(type));
        CheckError(pollingNetworkRequest(ServiceCommand::PAUSEPLAYBACK, nullptr, &command), "pausePlaying");
    });
}

// The stop request goes out as OFFPLAYBACK, a different operation from the pause, and carries
// nothing but the stream type.
void ClientHeadsetImpl::stopPlaying(VideoType type)
{
    caught("stopPlaying: ", [&] {
        ServiceCommand command;
        command.set_intdata(static_cast<int64_t>(type));
        CheckError(pollingNetworkRequest(ServiceCommand::OFFPLAYBACK, nullptr, &command), "stopPlaying");
    });
}

// Three states pass, 0 to 2, against two for recording. A further state needs a higher limit here,
// or the query rejects it as invalid.
Optional<PlayingState> ClientHeadsetImpl::getPlayingState(VideoType type)
{
    return stateQuery<PlayingState>(*this, ServiceCommand::ISPLAYING, type, "getPlayingState", 2,
                                    "Invalid playing state: ");
}

// The name is sent as it stands, so an empty or duplicate one is for the service to judge, and its
// code comes back unchanged.
Veyr_ErrorCode ClientHeadsetImpl::createProfile(const std::string& name)
{
    ServiceCommand command;
    command.add_stringdata(name);
    return pollingNetworkRequest(ServiceCommand::CREATEPROFILE, nullptr, &command);
}

Veyr_ErrorCode ClientHeadsetImpl::renameProfile(const std::string& oldName, const std::string& newName)
{
    ServiceCommand command;
    // The two strings are told apart by position alone, so the old name must be added first.
    command.add_stringdata(oldName);
    command.add_stringdata(newName);
    return pollingNetworkRequest(ServiceCommand::RENAMEPROFILE, nullptr, &command);
}

Veyr_ErrorCode ClientHeadsetImpl::deleteProfile(const std::string& name)
{
    ServiceCommand command;
    command.add_stringdata(name);
    return pollingNetworkRequest(ServiceCommand::DELETEPROFILE, nullptr, &command);
}

// On success the list is replaced, not extended, and a reply without strings empties it. On an
// error names keeps its earlier content.
Veyr_ErrorCode ClientHeadsetImpl::listProfiles(std::vector<std::string>& names)
{
    ServerResponse reply;
    const Veyr_ErrorCode r = pollingNetworkRequest(ServiceCommand::LISTPROFILES, &reply);
    if (r == Veyr_ErrorCode_None)
        names.assign(reply.stringdata().begin(), reply.stringdata().end());
    return r;
}

Veyr_ErrorCode ClientHeadsetImpl::setCurrentProfile(const std::string& name)
{
    ServiceCommand command;
    command.add_stringdata(name);
    return pollingNetworkRequest(ServiceCommand::SETCURRENTPROFILE, nullptr, &command);
}

Veyr_ErrorCode ClientHeadsetImpl::getCurrentProfile(std::string& name)
{
    ServerResponse reply;
    const Veyr_ErrorCode r = pollingNetworkRequest(ServiceCommand::GETCURRENTPROFILE, &reply);
    // A successful reply without a string gives an empty name and no error. The size test has to
    // come first because element 0 of an empty list must not be read.
    if (r == Veyr_ErrorCode_None)
        name = reply.stringdata_size() > 0 ? reply.stringdata(0) : std::string();
    return r;
}

Veyr_ErrorCode ClientHeadsetImpl::getProfileDataPath(const std::string& name, std::string& path)
{
    ServiceCommand command;
    command.add_stringdata(name);
    ServerResponse reply;
    const Veyr_ErrorCode r = pollingNetworkRequest(ServiceCommand::GETPROFILEDATALOCATION, &reply, &command);
    if (r != Veyr_ErrorCode_None)
        return r;
    // Here a reply without a string is an error, unlike in getCurrentProfile, because there would
    // be no path to hand out; path stays untouched.
    if (reply.stringdata_size() == 0) {
        Log(LogLevel::Error) << "getProfileDataPath empty response from server";
        return Veyr_ErrorCode_UnknownError;
    }
    path = reply.stringdata(0);
    return Veyr_ErrorCode_None;
}

} // namespace Veyr
