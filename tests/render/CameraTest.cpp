// Camera matrices against values worked by hand, and the conversions between world and device
// coordinates.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "common/SettledLog.h"
#include "support/Thrown.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <cmath>

using namespace Veyr;
using VeyrTest::RecordingBackend;
using VeyrTest::thrownText;

namespace {

constexpr float kHalfPi = 1.57079632679f;

// Checks one component at a time, so a failure names x, y or z. Its line number points into this
// helper rather than to the caller.
void expectNear(const glm::vec3& a, const glm::vec3& b, float tolerance = 1e-4f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

class CameraTest : public ::testing::Test {
protected:
    VeyrTest::SettledLog log_; // first: no other thread logs while it registers
    AppLifecycleManager alm_{false};
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
};

TEST_F(CameraTest, PerspectiveForFieldOfViewAndAspect)
{
    // Half the field of view is 45 degrees, whose tangent is 1, so the y scale is 1 and the x
    // scale is 1 / 2 = 0.5. With near 0.01 and far 100 the depth terms are (100 + 0.01) / (100 -
    // 0.01) and -2 * 100 * 0.01 / 99.99. The 1 at column 2, row 3 makes clip w equal to view z, so
    // the camera looks along +z.
    const glm::mat4 m = backend_->createCamera(kHalfPi, {})->getProjectionMatrix(2.f);
    const struct {
        int column, row;
        float value;
    } cells[] = {
        {0, 0, 0.5f}, {1, 1, 1.f}, {2, 2, 100.01f / 99.99f}, {2, 3, 1.f}, {3, 2, -2.f / 99.99f},
    };
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            // Cells missing from the list must be zero, so a stray term elsewhere in the matrix
            // fails too.
            float expected = 0.f;
            for (const auto& cell : cells)
                if (cell.column == c && cell.row == r)
                    expected = cell.value;
            EXPECT_NEAR(m[c][r], expected, 1e-5f) << "column " << c << " row " << r;
        }
    }
}

TEST_F(CameraTest, BadProjectionIsLoggedAndGivesIdentity)
{
    VeyrTest::LogCapture& log = log_;
    EXPECT_EQ(backend_->createCamera(kHalfPi, {})->getProjectionMatrix(0.f), glm::mat4(1.f));
    // The four numbers are the field of view, the aspect, near and far; the aspect of 0 is the one
    // at fault here.
    EXPECT_TRUE(log.contains(LogLevel::Error, "Bad projection: 1.570796 0.000000 0.010000 100.000000"));

    // Drops the error logged above, so that the emptiness check at the end covers the stored
    // matrix alone.
    log.clear();
    // Differs from the identity, so falling back to the identity would show.
    glm::mat4 stored(2.f);
    stored[3][2] = 5.f;
    EXPECT_EQ(backend_->createCamera(stored, {})->getProjectionMatrix(0.f), stored) << "the aspect is ignored";
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(CameraTest, StoredProjectionNeedsNoAspect)
{
    auto stored = backend_->createCamera(glm::mat4(1.f), {});
    stored->assertStoredProjection();
    // An identity projection leaves w at 1, so x and y come back unchanged.
    const glm::vec2 ndc = stored->worldToNDC({0.25f, -0.5f, 0.5f});
    EXPECT_NEAR(ndc.x, 0.25f, 1e-6f);
    EXPECT_NEAR(ndc.y, -0.5f, 1e-6f);

    auto perspective = backend_->createCamera(kHalfPi, {});
    EXPECT_EQ(thrownText([&] { perspective->assertStoredProjection(); }),
              "Camera projection requested from camera with no stored projection");
    EXPECT_EQ(thrownText([&] { perspective->worldToNDC({0, 0, 1}); }), "ICamera::worldToNDC invoked with no aspect");
    EXPECT_EQ(thrownText([&] { perspective->ndcToWorld({0, 0, 0.5f}); }), "ICamera::ndcToWorld invoked with no aspect");
}

TEST_F(CameraTest, WorldToDeviceAndBackRoundTrips)
{
    auto camera = backend_->createCamera(kHalfPi, {});
    // Set before the orientation, because setOrientation() rebuilds the view from both; a position
    // assigned afterwards would not reach it without updateView().
    camera->position = {0.5f, -1.f, 2.f};
    camera->setOrientation(glm::angleAxis(0.3f, glm::normalize(glm::vec3(0.2f, 1.f, 0.1f))));
    const float aspect = 1.5f;
    for (const glm::vec3 p : {glm::vec3(0.7f, -0.4f, 6.f), glm::vec3(-1.f, -2.f, 9.f), glm::vec3(0.5f, -1.f, 2.5f)}) {
        const glm::vec2 ndc = camera->worldToNDC(p, aspect);
        const glm::vec4 clip = camera->getProjectionMatrix(aspect) * camera->view * glm::vec4(p, 1.f);
        // The projection gives depth from -1 at near to 1 at far, while ndcToWorld() takes 0 to 1,
        // hence the halving and the shift: -1 becomes 0 and 1 becomes 1.
        const float depth = 0.5f * clip.z / clip.w + 0.5f;
        // Needs more room than the default tolerance. About 7 units ahead, depth changes by only
        // 0.01 / 49, or 2e-4, per unit, so one float step of 6e-8 near 1 already moves the point
        // by about 3e-4.
        expectNear(camera->ndcToWorld({ndc.x, ndc.y, depth}, aspect), p, 1e-3f);
    }
}

TEST_F(CameraTest, ViewAppliesTheOrientationNotItsInverse)
{
    // A quarter turn about y takes x to −z (rotation matrix column 0 is (0, 0, −1)).
    auto camera = backend_->createCamera(kHalfPi, {});
    camera->position = {1.f, 2.f, 3.f};
    camera->setOrientation(glm::angleAxis(kHalfPi, glm::vec3(0.f, 1.f, 0.f)));
    const glm::vec4 seen = camera->view * glm::vec4(2.f, 2.f, 3.f, 1.f); // one unit along x from the camera
    // The offset from the camera is (1, 0, 0), which the turn takes to (0, 0, -1). The inverse
    // turn would give (0, 0, 1).
    expectNear(glm::vec3(seen), {0.f, 0.f, -1.f});

    // Position alone needs updateView() to take effect.
    camera->position = {0.f, 0.f, 0.f};
    expectNear(glm::vec3(camera->view * glm::vec4(2.f, 2.f, 3.f, 1.f)), {0.f, 0.f, -1.f});
    camera->updateView();
    // The point is again one unit along x from the camera, now at the origin, and the orientation
    // set earlier still applies.
    expectNear(glm::vec3(camera->view * glm::vec4(1.f, 0.f, 0.f, 1.f)), {0.f, 0.f, -1.f});
}

TEST_F(CameraTest, TransformIsTranslationRotationScale)
{
    Transform t;
    EXPECT_EQ(t.xform, glm::mat4(1.f));
    t.position = {1.f, 2.f, 3.f};
    t.scale = {2.f, 2.f, 2.f};
    t.orientation = glm::angleAxis(kHalfPi, glm::vec3(0.f, 1.f, 0.f));
    // xform is a stored matrix, so the three fields above take effect only once it is rebuilt
    // here.
    t.updateXform();
    // Scaled to (2, 0, 0), turned to (0, 0, −2), moved to (1, 2, 1).
    expectNear(glm::vec3(t.xform * glm::vec4(1.f, 0.f, 0.f, 1.f)), {1.f, 2.f, 1.f});
}

} // namespace
