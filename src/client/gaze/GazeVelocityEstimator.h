// How fast the gaze direction of one camera is moving, from the recent gaze samples; a saccade
// (a very fast eye movement) empties the history.
#pragma once

#include <glm/glm.hpp>

#include <array>
#include <cstdint>

namespace Veyr {

// Owned by one registry camera, used under the registry's cameras lock. Allocates nothing.
class GazeVelocityEstimator {
public:
    static constexpr size_t kHistorySize = 50;
    // Above this angular speed (300° per second) the eye is in a saccade.
    static constexpr float kSaccadeSpeed = 5.235988f;
    // Samples further back than this from the newest do not serve as the reference.
    static constexpr uint64_t kWindowMs = 200;

    struct Entry {
        uint64_t timestampMs = 0;
        glm::vec3 direction{0.f};
    };

    // Newest first; entries past count are unused.
    struct History {
        std::array<Entry, kHistorySize> entries{};
        uint64_t count = 0;

        void clear();
    };

    // Adds one sample (unit direction) unless its time stamp equals the newest one, then
    // re-estimates the velocity.
    void update(uint64_t timestampMs, const glm::vec3& unitDirection);
    void clear();

    const History& history() const { return history_; }
    bool valid() const { return valid_; }
    // Change of the unit gaze direction per second; zero while not valid.
    const glm::vec3& velocity() const { return velocity_; }

private:
    History history_;
    bool valid_ = false;
    glm::vec3 velocity_{0.f};
};

} // namespace Veyr
