// The simulated headset's answers to each service operation, and the device state those
// commands change (calibration, LEDs, recording, playback, profiles).
#pragma once

#include "SimDataTypes.h"
#include "SimPlayback.h"

#include "ServerClientCommon/VeyrRPC.pb.h"

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace VeyrSim {

// What the keep-alive and sync-location replies name.
struct Directory {
    std::array<std::string, dataTypeCount> dataAddress; // by DataType
    int addressCount = dataTypeCount;
    std::string eyeFrameSync;
};

class DeviceState {
public:
    explicit DeviceState(std::string profileRoot);

    // Fills `reply` for one parsed command; Error is always set.
    void answer(const Veyr::ServiceCommand& command, const Directory& directory, Veyr::ServerResponse& reply);
    CalibrationView calibration() const;
    void setRuntimeVersion(int major, int minor, int build);
    void reset();

private:
    // One operation's answer, under the state's lock: fills `reply`, returns the error to report.
    using Handler = Veyr_ErrorCode (DeviceState::*)(const Veyr::ServiceCommand& command, const Directory& directory,
                                                    Veyr::ServerResponse& reply);
    // The handler of each operation the simulation answers; null for the operations it only accepts.
    static Handler handlerFor(int op);

    Veyr_ErrorCode keepAlive(const Veyr::ServiceCommand&, const Directory& directory, Veyr::ServerResponse& reply);
    Veyr_ErrorCode runtimeInfo(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply);
    Veyr_ErrorCode hardwareInfo(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply);
    Veyr_ErrorCode eyeFrameSyncLocation(const Veyr::ServiceCommand&, const Directory& directory,
                                        Veyr::ServerResponse& reply);
    Veyr_ErrorCode startCalibration(const Veyr::ServiceCommand& command, const Directory&, Veyr::ServerResponse&);
    Veyr_ErrorCode stopCalibration(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse&);
    Veyr_ErrorCode tickCalibration(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply);
    Veyr_ErrorCode calibrationState(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply);
    Veyr_ErrorCode ledInfo(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply);
    Veyr_ErrorCode setLedBrightness(const Veyr::ServiceCommand& command, const Directory&, Veyr::ServerResponse&);
    Veyr_ErrorCode recordingCommand(const Veyr::ServiceCommand& command, const Directory&,
                                    Veyr::ServerResponse& reply);
    Veyr_ErrorCode startPlayback(const Veyr::ServiceCommand& command, const Directory&, Veyr::ServerResponse&);
    Veyr_ErrorCode playbackCommand(const Veyr::ServiceCommand& command, const Directory&, Veyr::ServerResponse& reply);
    Veyr_ErrorCode profileCommand(const Veyr::ServiceCommand& command, const Directory&, Veyr::ServerResponse& reply);
    Veyr_ErrorCode projectionData(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse& reply);
    Veyr_ErrorCode eyeToHeadMatrix(const Veyr::ServiceCommand& command, const Directory&, Veyr::ServerResponse& reply);
    Veyr_ErrorCode deprecated(const Veyr::ServiceCommand&, const Directory&, Veyr::ServerResponse&);

    mutable std::mutex mutex_;
    std::string profileRoot_;
    int version_[3] = {1, 2, 0};
    bool calibrating_ = false;
    bool calibrated_ = true;
    uint8_t calibrationState_ = 5;
    int calibrationMethod_ = 0;
    int ticks_ = 0;
    float ledDefault_[2] = {0.5f, 0.5f};
    float ledCurrent_[2] = {0.5f, 0.5f};
    int recording_[2] = {0, 0};
    int playing_[2] = {0, 0};
    std::vector<std::string> profiles_;
    std::string currentProfile_;
};

} // namespace VeyrSim
