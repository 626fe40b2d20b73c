// Projection matrices against hand-worked values (left- and right-handed), the default frustum,
// the remembered render IOD, and view/world point conversions.
#include "client/headset/MetricsModule.h"
#include "common/Config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

using namespace Veyr;

namespace {

// Element k of the sixteen (column k / 4, row k % 4).
float element(const glm::mat4& m, int k) { return m[k / 4][k % 4]; }

void expectElements(const glm::mat4& m, const std::vector<std::pair<int, float>>& nonZero)
{
    for (int k = 0; k < 16; ++k) {
        float expected = 0.f;
        for (const auto& e : nonZero)
            if (e.first == k)
                expected = e.second;
        EXPECT_NEAR(element(m, k), expected, 1e-6f) << "element " << k;
    }
}

} // namespace

TEST(MetricsModuleTest, SymmetricFrustumByHand)
{
    const ProjectionParams square{-1.f, 1.f, 1.f, -1.f};
    expectElements(MetricsModule::getProjectionMatrix(square, 1.f, 3.f, true),
                   {{0, 1.f}, {5, 1.f}, {10, 2.f}, {11, 1.f}, {14, -3.f}});
    expectElements(MetricsModule::getProjectionMatrix(square, 1.f, 3.f, false),
                   {{0, 1.f}, {5, 1.f}, {10, -2.f}, {11, -1.f}, {14, -3.f}});
}

TEST(MetricsModuleTest, OffAxisFrustumByHand)
{
    // At near 2 the frustum spans x −1..3 and y −1..2.
    const ProjectionParams offAxis{-0.5f, 1.5f, 1.f, -0.5f};
    const glm::mat4 lh = MetricsModule::getProjectionMatrix(offAxis, 2.f, 10.f, true);
    expectElements(lh, {{0, 1.f}, {5, 4.f / 3.f}, {8, -0.5f}, {9, -1.f / 3.f}, {10, 1.5f}, {11, 1.f}, {14, -5.f}});
    const glm::mat4 rh = MetricsModule::getProjectionMatrix(offAxis, 2.f, 10.f, false);
    expectElements(rh, {{0, 1.f}, {5, 4.f / 3.f}, {8, 0.5f}, {9, 1.f / 3.f}, {10, -1.5f}, {11, -1.f}, {14, -5.f}});

    // The near plane's top-right corner lands on NDC (1, 1, −1), in front along +z for the
    // left-handed matrix and along −z for the right-handed one; the far plane on z = 1.
    const glm::vec4 nearLh = lh * glm::vec4(3.f, 2.f, 2.f, 1.f);
    EXPECT_NEAR(nearLh.x / nearLh.w, 1.f, 1e-6f);
    EXPECT_NEAR(nearLh.y / nearLh.w, 1.f, 1e-6f);
    EXPECT_NEAR(nearLh.z / nearLh.w, -1.f, 1e-6f);
    const glm::vec4 nearRh = rh * glm::vec4(3.f, 2.f, -2.f, 1.f);
    EXPECT_NEAR(nearRh.x / nearRh.w, 1.f, 1e-6f);
    EXPECT_NEAR(nearRh.y / nearRh.w, 1.f, 1e-6f);
    EXPECT_NEAR(nearRh.z / nearRh.w, -1.f, 1e-6f);
    const glm::vec4 farRh = rh * glm::vec4(0.f, 0.f, -10.f, 1.f);
    EXPECT_NEAR(farRh.z / farRh.w, 1.f, 1e-6f);

    // The public record receives the same storage order: the ±1 in [2][3], the offset in [3][2].
    const Veyr_Matrix44 out = toMatrix44(rh);
    EXPECT_EQ(out.mat[2][3], -1.f);
    EXPECT_EQ(out.mat[3][2], -5.f);
    EXPECT_EQ(out.mat[2][0], 0.5f);
}

TEST(MetricsModuleTest, DefaultFrustum)
{
    const ProjectionParams p = MetricsModule::rawProjectionValuesForFov(95.f);
    EXPECT_NEAR(p.top, 1.0913085f, 1e-6f);
    EXPECT_NEAR(p.bottom, -1.0913085f, 1e-6f);
    EXPECT_NEAR(p.left, -0.970052f, 1e-6f);
    EXPECT_NEAR(p.right, 0.970052f, 1e-6f);

    const ProjectionParams left = MetricsModule::getRawProjectionValues(Veyr_Eye_Left);
    const ProjectionParams right = MetricsModule::getRawProjectionValues(Veyr_Eye_Right);
    EXPECT_EQ(left.left, p.left);
    EXPECT_EQ(left.top, p.top);
    EXPECT_EQ(right.left, left.left);
    EXPECT_EQ(right.right, left.right);
    EXPECT_EQ(right.top, left.top);
    EXPECT_EQ(right.bottom, left.bottom);
}

TEST(MetricsModuleTest, RenderIodIsReadOnce)
{
    EXPECT_FLOAT_EQ(MetricsModule::getRenderIOD(), 0.063f);
    // A new value in the store, which the library's threads may read meanwhile.
    Config<ConfigKeys::iod>::set(0.07f);
    ASSERT_FLOAT_EQ(Config<ConfigKeys::iod>::value(), 0.07f);
    EXPECT_FLOAT_EQ(MetricsModule::getRenderIOD(), 0.063f);
    Config<ConfigKeys::iod>::set(0.063f);
}

TEST(MetricsModuleTest, ViewAndWorldPoints)
{
    const glm::vec3 fallback(7.f, 8.f, 9.f);
    EXPECT_EQ(MetricsModule::ViewToWorldPoint(glm::mat4(1.f), glm::mat4(1.f), fallback, {0.3f, 0.2f, 0.f}), fallback);
    EXPECT_EQ(MetricsModule::ViewToWorldPoint(Veyr_Eye_Left, {0.3f, 0.2f, 0.f}), glm::vec3(0.f));

    const glm::vec3 view = MetricsModule::WorldToViewPoint(Veyr_Eye_Left, {0.f, 0.f, 5.f});
    EXPECT_NEAR(view.x, 0.f, 1e-6f);
    EXPECT_NEAR(view.y, 0.f, 1e-6f);
    EXPECT_NEAR(view.z, 5.f, 1e-4f);
    const glm::vec3 back = MetricsModule::ViewToWorldPoint(Veyr_Eye_Left, view);
    EXPECT_NEAR(glm::length(back - glm::vec3(0.f, 0.f, 5.f)), 0.f, 1e-4f);

    // Off the axis: x is the fraction of the half-width at that depth (0.970052 × 2 there).
    const glm::vec3 side = MetricsModule::WorldToViewPoint(Veyr_Eye_Right, {0.970052f, -1.0913085f, 2.f});
    EXPECT_NEAR(side.x, 0.5f, 1e-5f);
    EXPECT_NEAR(side.y, -0.5f, 1e-5f);
    EXPECT_NEAR(side.z, 2.f, 1e-4f);
    const glm::vec3 sideBack = MetricsModule::ViewToWorldPoint(Veyr_Eye_Right, side);
    EXPECT_NEAR(glm::length(sideBack - glm::vec3(0.970052f, -1.0913085f, 2.f)), 0.f, 1e-4f);
}
