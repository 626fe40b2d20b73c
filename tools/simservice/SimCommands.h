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
    void calibrationTick(Veyr::ServerResponse& reply);
    Veyr_ErrorCode profileCommand(const Veyr::ServiceCommand& command, Veyr::ServerResponse& reply);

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
