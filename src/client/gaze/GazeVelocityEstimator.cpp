// Angular velocity of the gaze from a short history of samples, reset by saccades.
#include "client/gaze/GazeVelocityEstimator.h"

#include <cmath>

namespace Veyr {

void GazeVelocityEstimator::History::clear()
{
    entries.fill(Entry{});
    count = 0;
}

void GazeVelocityEstimator::clear()
{
    history_.clear();
    valid_ = false;
    velocity_ = glm::vec3(0.f);
}

void GazeVelocityEstimator::update(uint64_t timestampMs, const glm::vec3& unitDirection)
{
    auto& entries = history_.entries;
    uint64_t& count = history_.count;
    if (count == 0 || entries[0].timestampMs != timestampMs) {
        if (count < kHistorySize)
            ++count;
        for (size_t i = kHistorySize - 1; i > 0; --i)
            entries[i] = entries[i - 1];
        entries[0] = {timestampMs, unitDirection};
    }

    if (count >= 2) {
        const glm::vec3& g0 = entries[0].direction;
        const glm::vec3& g1 = entries[1].direction;
        const float angle = std::fabs(std::atan2(glm::length(glm::cross(g0, g1)), glm::dot(g0, g1)));
        const float seconds = static_cast<float>(entries[0].timestampMs - entries[1].timestampMs) * 0.001f;
        if (angle / seconds > kSaccadeSpeed)
            history_.clear();
    }

    valid_ = false;
    velocity_ = glm::vec3(0.f);
    if (count < 2)
        return;
    // The reference is the oldest sample within the window, but never the oldest one kept:
    // an estimate needs three samples. The scan also stops at a sample not older than the newest
    // (a clock that stepped back, a stamp seen again further down): no time passed between the
    // two, and what lies beyond it is no longer ordered.
    const uint64_t newest = entries[0].timestampMs;
    size_t k = 1;
    while (k != count - 1 && newest != entries[k].timestampMs && newest - entries[k].timestampMs <= kWindowMs)
        ++k;
    if (k < 2)
        return;
    const Entry& reference = entries[k - 1];
    valid_ = true;
    velocity_ = (entries[0].direction - reference.direction) /
                (static_cast<float>(newest - reference.timestampMs) * 0.001f);
}

} // namespace Veyr
