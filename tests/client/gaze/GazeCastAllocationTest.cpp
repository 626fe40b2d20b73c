// A warmed-up gaze cast allocates nothing: this binary counts every call of the global
// operator new while casts run.
#include "client/gaze/ObjectRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<uint64_t> allocations{0};
// Only the casting thread counts: the configuration store and the log may allocate on threads
// of their own at any moment.
thread_local bool countingThread = false;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own operator new still serves some callers; pairing it with the free below
// is harmless here, where every replacement allocates with malloc.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif

void* operator new(std::size_t size)
{
    if (countingThread)
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace Veyr;

TEST(GazeCastAllocationTest, WarmedUpCastAllocatesNothing)
{
    countingThread = true;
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

    uint64_t t = 1000;
    for (int i = 0; i < 5; ++i)
        registry.findGazedObject({0, 0, 0}, {0, 0, 1}, 5.f, Veyr_ErrorCode_None, t += 10);
    const uint64_t before = allocations.load();
    ASSERT_GT(before, 0u); // the counting operator new is the one in use
    for (int i = 0; i < 200; ++i)
        registry.findGazedObject({0, 0, 0}, {0.01f * static_cast<float>(i % 7), 0, 1}, 5.f, Veyr_ErrorCode_None, t += 10);
    EXPECT_EQ(allocations.load() - before, 0u);
}
