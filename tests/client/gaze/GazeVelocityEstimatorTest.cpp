// The gaze velocity estimate: three samples needed, a 200 ms window, saccades and repeated
// time stamps.
#include "client/gaze/GazeVelocityEstimator.h"

#include <gtest/gtest.h>

#include <cmath>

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
