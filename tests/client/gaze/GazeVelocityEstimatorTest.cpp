// The gaze velocity estimate: three samples needed, a 200 ms window, saccades and repeated
// time stamps.
#include "client/gaze/GazeVelocityEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace Veyr;

namespace {

// Unit gaze turned by angle (radians) about y from +z.
glm::vec3 gaze(float angle) { return {std::sin(angle), 0.f, std::cos(angle)}; }

} // namespace

TEST(GazeVelocityEstimatorTest, NeedsThreeSamplesAndMeasuresTheTurn)
{
    GazeVelocityEstimator estimator;
    const float speed = 0.5f; // rad/s, far below a saccade
    estimator.update(1000, gaze(0.f));
    EXPECT_FALSE(estimator.valid());
    estimator.update(1010, gaze(speed * 0.01f));
    EXPECT_FALSE(estimator.valid()); // the oldest sample never serves as the reference
    estimator.update(1020, gaze(speed * 0.02f));
    ASSERT_TRUE(estimator.valid());
    // Reference is the sample at 1010: 10 ms of turning.
    EXPECT_NEAR(estimator.velocity().x, speed, 1e-3f);
    EXPECT_NEAR(estimator.velocity().y, 0.f, 1e-6f);

    // A repeated time stamp adds nothing.
    estimator.update(1020, gaze(1.f));
    EXPECT_EQ(estimator.history().count, 3u);
    EXPECT_EQ(estimator.history().entries[0].direction, gaze(speed * 0.02f));
}

TEST(GazeVelocityEstimatorTest, ReferenceStaysWithinTheWindow)
{
    GazeVelocityEstimator estimator;
    // Samples every 50 ms: the reference is the last one no more than 200 ms old.
    for (uint64_t i = 0; i <= 10; ++i)
        estimator.update(i * 50, gaze(0.1f * static_cast<float>(i) * 0.05f));
    ASSERT_TRUE(estimator.valid());
    EXPECT_NEAR(estimator.velocity().x, 0.1f, 1e-3f);
    // The history stops at 50 entries.
    for (uint64_t i = 11; i < 80; ++i)
        estimator.update(i * 50, gaze(0.f));
    EXPECT_EQ(estimator.history().count, GazeVelocityEstimator::kHistorySize);
}

TEST(GazeVelocityEstimatorTest, SaccadeClearsTheHistory)
{
    GazeVelocityEstimator estimator;
    uint64_t t = 0;
    for (int i = 0; i < 5; ++i)
        estimator.update(t += 10, gaze(0.f));
    ASSERT_TRUE(estimator.valid());
    estimator.update(t += 10, gaze(0.1f)); // 10 rad/s
    EXPECT_FALSE(estimator.valid());
    EXPECT_EQ(estimator.history().count, 0u);
    estimator.update(t += 10, gaze(0.1f));
    EXPECT_FALSE(estimator.valid());
    estimator.update(t += 10, gaze(0.1f));
    EXPECT_FALSE(estimator.valid());
    estimator.update(t += 10, gaze(0.1f)); // the third sample after the jump
    EXPECT_TRUE(estimator.valid());
}

// A time stamp seen again below the newest used to serve as the reference: a division by zero
// handed back as a valid NaN or infinite velocity.
TEST(GazeVelocityEstimatorTest, StampsThatDoNotAdvanceNeverGiveANonFiniteVelocity)
{
    constexpr uint64_t kTop = UINT64_MAX;
    struct Case {
        const char* name;
        std::vector<uint64_t> stamps;
        bool still;           // every sample looks the same way
        bool expectValid;     // after the last sample
        uint64_t referenceMs; // when valid: the stamp the velocity is measured from
    };
    const Case cases[] = {
        {"repeated further down", {80, 100, 90, 100}, false, true, 90},
        {"repeated, still gaze", {80, 100, 90, 100}, true, true, 90},
        {"backwards once", {100, 110, 120, 90}, false, false, 0},
        {"backwards then on", {100, 110, 120, 90, 130}, false, true, 110},
        {"alternating", {100, 90, 100, 90, 100, 90, 100}, false, true, 90},
        {"alternating, still gaze", {100, 90, 100, 90, 100, 90, 100}, true, true, 90},
        {"alternating, ending back", {100, 90, 100, 90, 100, 90}, false, false, 0},
        {"wrapped past the top", {kTop - 19, kTop - 9, 0, 10}, false, true, kTop - 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GazeVelocityEstimator estimator;
        // A slow turn with the clock (0.5 rad/s), the angle kept by stamp so that a sample seen
        // again looks the same way.
        auto angleAt = [&](uint64_t stamp) {
            return c.still ? 0.f : 0.5f * 0.001f * static_cast<float>(static_cast<int64_t>(stamp - c.stamps.front()));
        };
        for (uint64_t stamp : c.stamps) {
            estimator.update(stamp, gaze(angleAt(stamp)));
            const glm::vec3 v = estimator.velocity();
            EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z))
                << "after stamp " << stamp << ": " << v.x << ", " << v.y << ", " << v.z;
        }
        ASSERT_EQ(estimator.valid(), c.expectValid);
        if (!c.expectValid) {
            EXPECT_EQ(estimator.velocity(), glm::vec3(0.f));
            continue;
        }
        const uint64_t newest = c.stamps.back();
        const glm::vec3 expected = (gaze(angleAt(newest)) - gaze(angleAt(c.referenceMs))) /
                                   (static_cast<float>(newest - c.referenceMs) * 0.001f);
        EXPECT_NEAR(estimator.velocity().x, expected.x, 1e-4f);
        EXPECT_NEAR(estimator.velocity().z, expected.z, 1e-4f);
    }
}
