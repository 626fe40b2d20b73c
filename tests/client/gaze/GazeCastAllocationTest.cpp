// A warmed-up gaze cast allocates nothing: this binary counts every call of the global
// operator new while casts run.
#include "client/gaze/ObjectRegistry.h"

#include "support/CountingNew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

using namespace Veyr;

// Fills a registry with twenty objects, each carrying a sphere, a cube and a mesh collider, and
// two cameras, then casts until buffers have grown. The allocation counter is read after that
// warm-up and again after 200 further casts, and the two readings must match. Counting is on from
// the first line, so the setup itself proves that the counter works.
TEST(GazeCastAllocationTest, WarmedUpCastAllocatesNothing)
{
    VeyrTest::countingNew = true;
    ObjectRegistry registry;
    const Veyr_Vec3 vertices[3] = {{-1, -1, 0}, {1, -1, 0}, {0, 1, 0}};
    std::vector<Veyr_ObjectCollider> colliders(3);
    colliders[0].type = Veyr_ColliderType_Sphere;
    colliders[0].shape.sphereRadius = 0.5f;
    colliders[1].type = Veyr_ColliderType_Cube;
    colliders[1].shape.cubeSize = {1, 1, 1};
    colliders[2].type = Veyr_ColliderType_Mesh;
    colliders[2].shape.mesh = Veyr_ColliderMesh{vertices, 3, nullptr, 1, {}};
    for (int32_t id = 0; id < 20; ++id) {
        const Veyr_ObjectPose pose{{1, 1, 1}, {0, 0, 0, 1}, {0.3f * static_cast<float>(id % 5), 0, 5.f + id}, {0, 0, 0}};
        ASSERT_EQ(registry.registerObject({id, pose, 1, 3, colliders.data()}), Veyr_ErrorCode_None);
    }
    registry.registerCamera({0, {{1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0}}, 1});
    registry.registerCamera({1, {{1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0}}, 1});

    // Both loops advance this one clock, because a repeated time stamp adds no sample to the gaze
    // history.
    uint64_t t = 1000;
    for (int i = 0; i < 5; ++i)
        registry.findGazedObject({0, 0, 0}, {0, 0, 1}, 5.f, Veyr_ErrorCode_None, t += 10);
    const uint64_t before = VeyrTest::newCalls.load();
    ASSERT_GT(before, 0u); // the counting operator new is the one in use
    // With the warm-up this makes 205 casts, more than the 50 entries the gaze history holds.
    for (int i = 0; i < 200; ++i)
        registry.findGazedObject({0, 0, 0}, {0.01f * static_cast<float>(i % 7), 0, 1}, 5.f, Veyr_ErrorCode_None, t += 10);
    EXPECT_EQ(VeyrTest::newCalls.load() - before, 0u);
}
