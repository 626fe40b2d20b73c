// Command answers of the simulated headset. Values from the request are checked before they
// change any state: a bad video type, brightness or profile name is refused with an error code.
#include "SimCommands.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace VeyrSim {

using Op = Veyr::ServiceCommand;

namespace {

// Must pass before intdata is used as an index into the two-element recording and playback arrays.
// A missing field is refused because it would otherwise read as 0, a valid type.
bool validVideoType(const Veyr::ServiceCommand& c)
{
    return c.has_intdata() && (c.intdata() == 0 || c.intdata() == 1);
}

// A profile name becomes part of a path in the data-location reply: no separators, no dot
// names, no control bytes.
bool validProfileName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and so as
    // control bytes where char is signed.
    return std::none_of(name.begin(), name.end(),
        [](char ch) { return ch == '/' || static_cast<unsigned char>(ch) < 0x20; });
}

// Moves a target on a circle of radius 0.5 at depth 2, its centre shifted by 0.032 to the side
// given as -1 or 1. At angle 0 the left target is at x = -0.032 + 0.5 = 0.468 and y = 0.
void setTarget(Veyr::ServerResponse_CalibrationTarget* t, double angle, double side)
{
    auto* p = t->mutable_position();
    p->set_x(side * 0.032 + 0.5 * std::cos(angle));
    p->set_y(0.5 * std::sin(angle));
    p->set_z(2.0);
    t->set_size(0.05f);
}

} // namespace

DeviceState::DeviceState(std::string profileRoot) : profileRoot_(std::move(profileRoot))
{
    reset();
}

// Returns to a calibrated, idle device with the single profile "Default". The version from
// setRuntimeVersion is kept. It takes the lock itself, so a handler running under answer() must
// not call it.
void DeviceState::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calibrating_ = false;
    calibrated_ = true;
    calibrationState_ = 5;
    ticks_ = 0;
    ledCurrent_[0] = ledDefault_[0];
    ledCurrent_[1] = ledDefault_[1];
    recording_[0] = recording_[1] = 0;
    playing_[0] = playing_[1] = 0;
    profiles_ = {"Default"};
    currentProfile_ = "Default";
}

// Copies the three values under one lock, so a caller never sees a mix from before and after a
// command. Like reset(), it is for callers outside the handlers, since the mutex is not recursive.
CalibrationView DeviceState::calibration() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {calibrating_, calibrated_, calibrationState_};
}

void DeviceState::setRuntimeVersion(int major, int minor, int build)
{
    std::lock_guard<std::mutex> lock(mutex_);
    version_[0] = major;
    version_[1] = minor;
    version_[2] = build;
}

// Calibration advances only when the client sends this command; no clock is involved. Tick 1
// reports state 2, ticks 2 to 99 report 3, and tick 100 reports 5 and ends the run. The reply is
// filled in when no calibration is running too, with the last state.
Veyr_ErrorCode DeviceState::tickCalibration(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply)
{
    // Waiting for the user on the first tick, collecting for 100 ticks, then done.
    if (calibrating_) {
        ++ticks_;
        if (ticks_ == 1) {
            calibrationState_ = 2;
        } else if (ticks_ < 100) {
            calibrationState_ = 3;
        } else {
            calibrationState_ = 5;
            calibrating_ = false;
            calibrated_ = true;
        }
    }
    auto* data = reply.mutable_calibrationdata();
    data->set_state(calibrationState_);
    data->set_method(calibrationMethod_);
    // One circle takes about 63 ticks (2 pi / 0.1). The count stops with the calibration, so the
    // targets then stand still.
    const double angle = ticks_ * 0.1;
    setTarget(data->mutable_targetl(), angle, -1.0);
    setTarget(data->mutable_targetr(), angle, 1.0);
    return Veyr_ErrorCode_None;
}

// Handles all the profile operations on one list, in which names are unique and never empty. That
// is why a missing first argument, read as an empty string, needs no check of its own in most
// cases: it is either an invalid name or a profile that does not exist.
Veyr_ErrorCode DeviceState::profileCommand(const Veyr::ServiceCommand& c, const Directory&, Veyr::ServerResponse& reply)
{
    auto find = [&](const std::string& name) { return std::find(profiles_.begin(), profiles_.end(), name); };
    const std::string first = c.stringdata_size() > 0 ? c.stringdata(0) : std::string();
    switch (c.op()) {
    case Op::CREATEPROFILE:
        // A name already taken gets the same error as a malformed one.
        if (!validProfileName(first) || find(first) != profiles_.end())
            return Veyr_ErrorCode_Profile_InvalidName;
        profiles_.push_back(first);
        return Veyr_ErrorCode_None;
    case Op::RENAMEPROFILE: {
        if (c.stringdata_size() < 2)
            return Veyr_ErrorCode_API_MissingArgument;
        auto it = find(first);
        if (it == profiles_.end())
            return Veyr_ErrorCode_Profile_DoesntExist;
        // Renaming a profile to its own name is refused too, because the search finds the profile
        // itself.
        if (!validProfileName(c.stringdata(1)) || find(c.stringdata(1)) != profiles_.end())
            return Veyr_ErrorCode_Profile_InvalidName;
        *it = c.stringdata(1);
        // `first` is a copy from the request, so it still holds the old name after the list entry
        // has been overwritten. The current profile is kept by name and has to follow the change.
        if (currentProfile_ == first)
            currentProfile_ = c.stringdata(1);
        return Veyr_ErrorCode_None;
    }
    case Op::DELETEPROFILE: {
        auto it = find(first);
        if (it == profiles_.end())
            return Veyr_ErrorCode_Profile_DoesntExist;
        profiles_.erase(it);
        // Deleting the current profile makes the first remaining one current: with Default, A and
        // B and A current, deleting A selects Default. Deleting the last profile leaves an empty
        // name, meaning none.
        if (currentProfile_ == first)
            currentProfile_ = profiles_.empty() ? std::string() : profiles_.front();
        return Veyr_ErrorCode_None;
    }
    case Op::LISTPROFILES:
        for (const auto& p : profiles_)
            reply.add_stringdata(p);
        return Veyr_ErrorCode_None;
    case Op::SETCURRENTPROFILE:
        if (find(first) == profiles_.end())
            return Veyr_ErrorCode_Profile_DoesntExist;
        currentProfile_ = first;
        return Veyr_ErrorCode_None;
    case Op::GETCURRENTPROFILE:
        // With no current profile the reply succeeds but carries no string, so the client must
        // check the count.
        if (!currentProfile_.empty())
            reply.add_stringdata(currentProfile_);
        return Veyr_ErrorCode_None;
    case Op::GETPROFILEDATALOCATION:
        if (find(first) == profiles_.end())
            return Veyr_ErrorCode_Profile_DoesntExist;
        // Only puts the path together, for example "/data" and "A" into "/data/A"; nothing is
        // created on disk.
        reply.add_stringdata(profileRoot_ + "/" + first);
        return Veyr_ErrorCode_None;
    // Reached only if handlerFor sends an operation here that has no case above, so a new profile
    // command needs an entry in both places.
    default:
        return Veyr_ErrorCode_UnknownError;
    }
}

Veyr_ErrorCode DeviceState::keepAlive(const Veyr::ServiceCommand&, const Directory& directory,
                                      Veyr::ServerResponse& reply)
{
    // Bounded by the array's size as well as by the announced count, so a count that is too large
    // cannot read past the addresses.
    for (int i = 0; i < directory.addressCount && i < dataTypeCount; ++i)
        reply.add_dataaddress(directory.dataAddress[static_cast<size_t>(i)]);
    reply.set_booldata(true);
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode DeviceState::runtimeInfo(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply)
{
    auto* v = reply.mutable_version();
    v->set_major_num(version_[0]);
    v->set_minor_num(version_[1]);
    v->set_build_num(version_[2]);
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode DeviceState::hardwareInfo(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply)
{
    auto* info = reply.mutable_headsethardwareinfo();
    info->set_serialnumber("VEYR-SIM-0001");
    info->set_manufacturer("Veyr");
    info->set_modelname("Veyr Simulated Headset");
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode DeviceState::eyeFrameSyncLocation(const Veyr::ServiceCommand&, const Directory& directory,
                                                 Veyr::ServerResponse& reply)
{
    reply.add_stringdata(directory.eyeFrameSync);
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode DeviceState::startCalibration(const Veyr::ServiceCommand& c, const Directory&, Veyr::ServerResponse&)
{
    if (!c.has_calibrationoptions())
        return Veyr_ErrorCode_API_MissingArgument;
    // The client sends the public method (Default 0, then the service's numbers + 1).
    calibrationMethod_ = std::clamp(c.calibrationoptions().method() - 1, 0, 2);
    // A lazy request is satisfied by an existing calibration, unless it also asks for a restart.
    // Without a finished calibration it starts one like any other request.
    if (c.calibrationoptions().lazy() && calibrated_ && !c.calibrationoptions().restart())
        return Veyr_ErrorCode_None;
    calibrating_ = true;
    calibrated_ = false;
    calibrationState_ = 2;
    ticks_ = 0;
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode DeviceState::stopCalibration(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse&)
{
    // Without a running calibration this does nothing and still succeeds, so a finished state 5 is
    // not overwritten. After an abort calibrated_ stays false, and a later lazy start therefore
    // really calibrates.
    if (calibrating_) {
        calibrating_ = false;
        calibrationState_ = 12; // Failed_Aborted
    }
    return Veyr_ErrorCode_None;
}

// Reports the state without advancing it, unlike tickCalibration, so it can be polled freely.
Veyr_ErrorCode DeviceState::calibrationState(const Veyr::ServiceCommand&, const Directory&,
                                             Veyr::ServerResponse& reply)
{
    reply.mutable_calibrationdata()->set_state(calibrationState_);
    reply.mutable_calibrationdata()->set_method(calibrationMethod_);
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode DeviceState::ledInfo(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply)
{
    auto* info = reply.mutable_eyeledinfo();
    info->set_defaultbrightnessleft(ledDefault_[0]);
    info->set_defaultbrightnessright(ledDefault_[1]);
    info->set_currentbrightnessleft(ledCurrent_[0]);
    info->set_currentbrightnessright(ledCurrent_[1]);
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode DeviceState::setLedBrightness(const Veyr::ServiceCommand& c, const Directory&, Veyr::ServerResponse&)
{
    if (!c.has_eyeledbrightness())
        return Veyr_ErrorCode_API_MissingArgument;
    const float l = c.eyeledbrightness().left(), r = c.eyeledbrightness().right();
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // as well. Both eyes are checked before either is stored, so a refused request changes
    // nothing.
    if (!(l >= 0.0f && l <= 1.0f && r >= 0.0f && r <= 1.0f))
        return Veyr_ErrorCode_API_InvalidArgument;
    ledCurrent_[0] = l;
    ledCurrent_[1] = r;
    return Veyr_ErrorCode_None;
}

// STARTRECORDING, STOPRECORDING and ISRECORDING.
Veyr_ErrorCode DeviceState::recordingCommand(const Veyr::ServiceCommand& c, const Directory&,
                                             Veyr::ServerResponse& reply)
{
    if (!validVideoType(c))
        return Veyr_ErrorCode_API_InvalidArgument;
    // Only the query fills in the reply. Starting twice or stopping something that is not running
    // succeeds and leaves the same value.
    if (c.op() == Op::ISRECORDING)
        reply.set_intdata(recording_[c.intdata()]);
    else
        recording_[c.intdata()] = c.op() == Op::STARTRECORDING ? 1 : 0;
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode DeviceState::startPlayback(const Veyr::ServiceCommand& c, const Directory&, Veyr::ServerResponse&)
{
    // The file name only has to be present and not empty; it is neither opened nor stored.
    if (!validVideoType(c) || c.stringdata_size() < 1 || c.stringdata(0).empty())
        return Veyr_ErrorCode_API_InvalidArgument;
    playing_[c.intdata()] = 1;
    return Veyr_ErrorCode_None;
}

// PAUSEPLAYBACK, OFFPLAYBACK and ISPLAYING.
Veyr_ErrorCode DeviceState::playbackCommand(const Veyr::ServiceCommand& c, const Directory&,
                                            Veyr::ServerResponse& reply)
{
    if (!validVideoType(c))
        return Veyr_ErrorCode_API_InvalidArgument;
    if (c.op() == Op::ISPLAYING)
        reply.set_intdata(playing_[c.intdata()]);
    else
        playing_[c.intdata()] = c.op() == Op::PAUSEPLAYBACK ? (playing_[c.intdata()] ? 2 : 0) : 0;
    return Veyr_ErrorCode_None;
}

// The same symmetric frustum for either eye: the request's eye is not looked at, and the offset
// between the eyes is left to eyeToHeadMatrix.
Veyr_ErrorCode DeviceState::projectionData(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply)
{
    auto* p = reply.mutable_projectiondata();
    p->set_fr_left(-simFrustumEdge);
    p->set_fr_right(simFrustumEdge);
    p->set_fr_top(simFrustumEdge);
    p->set_fr_bottom(-simFrustumEdge);
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode DeviceState::eyeToHeadMatrix(const Veyr::ServiceCommand& c, const Directory&,
                                            Veyr::ServerResponse& reply)
{
    auto* m = reply.mutable_matrixdata();
    m->set_rows(4);
    m->set_cols(4);
    // An identity matrix with a shift along x. Indices 0, 5, 10 and 15 are the diagonal, and index
    // 12 is the x translation when the 16 values are read column by column. LEFT gets the negative
    // half distance, any other eye value the positive one.
    for (int k = 0; k < 16; ++k)
        m->add_values(k == 12 ? (c.whicheye() == Op::LEFT ? -simHalfIod : simHalfIod) : (k % 5 == 0 ? 1.0f : 0.0f));
    return Veyr_ErrorCode_None;
}

Veyr_ErrorCode DeviceState::deprecated(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse&)
{
    return Veyr_ErrorCode_Code_FunctionDeprecated;
}

// Maps an operation to its member function, or to null when it has none. The table is built once,
// on the first call, and not changed afterwards. Related operations share one handler, which tells
// them apart by c.op().
DeviceState::Handler DeviceState::handlerFor(int op)
{
    static const std::unordered_map<int, Handler> handlers = {
        {Op::KEEPALIVE, &DeviceState::keepAlive},
        {Op::RUNTIMEINFO, &DeviceState::runtimeInfo},
        {Op::GETHEADSETHARDWAREINFO, &DeviceState::hardwareInfo},
        {Op::GETEYEFRAMESYNCLOCATION, &DeviceState::eyeFrameSyncLocation},
        {Op::STARTCALIBRATION, &DeviceState::startCalibration},
        {Op::STOPCALIBRATION, &DeviceState::stopCalibration},
        {Op::TICKCALIBRATION, &DeviceState::tickCalibration},
        {Op::GETCALIBRATIONSTATE, &DeviceState::calibrationState},
        {Op::GETEYELEDINFO, &DeviceState::ledInfo},
        {Op::SETEYELEDBRIGHTNESS, &DeviceState::setLedBrightness},
        {Op::STARTRECORDING, &DeviceState::recordingCommand},
        {Op::STOPRECORDING, &DeviceState::recordingCommand},
        {Op::ISRECORDING, &DeviceState::recordingCommand},
        {Op::STARTPLAYBACK, &DeviceState::startPlayback},
        {Op::PAUSEPLAYBACK, &DeviceState::playbackCommand},
        {Op::OFFPLAYBACK, &DeviceState::playbackCommand},
        {Op::ISPLAYING, &DeviceState::playbackCommand},
        {Op::CREATEPROFILE, &DeviceState::profileCommand},
        {Op::RENAMEPROFILE, &DeviceState::profileCommand},
        {Op::DELETEPROFILE, &DeviceState::profileCommand},
        {Op::LISTPROFILES, &DeviceState::profileCommand},
        {Op::SETCURRENTPROFILE, &DeviceState::profileCommand},
        {Op::GETCURRENTPROFILE, &DeviceState::profileCommand},
        {Op::GETPROFILEDATALOCATION, &DeviceState::profileCommand},
        {Op::GETPROJECTIONDATA, &DeviceState::projectionData},
        {Op::GETEYETOHEADMATRIX, &DeviceState::eyeToHeadMatrix},
        {Op::REQUESTDATA_LEGACY, &DeviceState::deprecated},
        {Op::STOPDATA_LEGACY, &DeviceState::deprecated},
    };
    const auto found = handlers.find(op);
    return found == handlers.end() ? nullptr : found->second;
}

// The entry point for every command. The lock is held for the whole handler, so each command sees
// and changes the state as one step; handlers therefore must not lock mutex_ themselves, which
// would deadlock.
void DeviceState::answer(const Veyr::ServiceCommand& c, const Directory& directory, Veyr::ServerResponse& reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Veyr_ErrorCode error = Veyr_ErrorCode_None;
    // Tare, LEDs on and off, eye tracking on and off, drift and gyro corrections, timing events
    // have no handler: accepted, nothing to simulate.
    if (const Handler handler = handlerFor(c.op()))
        error = (this->*handler)(c, directory, reply);
    // The error flag is set for successes too, while the code is added only to a failure.
    reply.set_error(error != Veyr_ErrorCode_None);
    if (error != Veyr_ErrorCode_None)
        reply.set_errorcode(error);
}

} // namespace VeyrSim
