// What the simulated headset shows: the records the service publishes at a moment of its
// playback. "gaze-sweep" moves the gaze from side to side and turns the head slowly;
// "still" holds both straight ahead. Frame counters and times advance in both.
#pragma once

#include "client/headset/SharedMemRecords.h"

#include <cstdint>
#include <optional>
#include <string>

namespace VeyrSim {

enum class Play { GazeSweep, Still };

std::optional<Play> parsePlay(const std::string& name);
const char* playName(Play play);

// Calibration as the eye-tracking record reports it.
struct CalibrationView {
    bool calibrating = false;
    bool calibrated = true;
    uint8_t state = 5; // Successful_HighQuality
};

// `seconds` is the playback time, `nowMs` the service clock written into the records.
void fillHeadsetState(Veyr::SharedMem::HeadsetState_2& r, uint64_t nowMs);
void fillEyeTracking(Veyr::SharedMem::ETResults_2& r, Play play, double seconds, uint64_t frame, uint64_t nowMs,
    const CalibrationView& calibration);
void fillPoses(Veyr::SharedMem::Poses_1& r, Play play, double seconds, uint64_t frame, uint64_t nowMs);
void fillMetrics(Veyr::SharedMem::Metrics_1& r);
// Header and pixels of an image; the caller writes trailingCheck last.
void fillEyeImage(Veyr::SharedMem::EyeImage& r, uint64_t frame, uint64_t nowMs);
void fillPositionImage(Veyr::SharedMem::PositionImage& r, uint64_t frame, uint64_t nowMs);

// The simulated frustum edges at distance 1 and half the render IOD, in metres.
inline constexpr float simFrustumEdge = 1.0f;
inline constexpr float simHalfIod = 0.032f;

} // namespace VeyrSim
