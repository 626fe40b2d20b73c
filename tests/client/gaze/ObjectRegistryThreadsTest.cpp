// ctest-labels: unit threads
// The registry from several application threads at once: registrations, updates, removals and
// casts interleave without races or deadlock.
#include "client/gaze/ObjectRegistry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Veyr;

// Three writer threads and one casting thread share a single registry. With the timing left open,
// the checks are loose bounds, and finishing at all shows there was no deadlock.
TEST(ObjectRegistryThreadsTest, ConcurrentUseFromApplicationThreads)
{
    ObjectRegistry registry;
    Veyr_ObjectCollider sphere{};
    sphere.type = Veyr_ColliderType_Sphere;
    sphere.shape.sphereRadius = 1.f;
    const Veyr_ObjectPose ahead{{1, 1, 1}, {0, 0, 0, 1}, {0, 0, 5}, {0, 0, 0}};

    std::vector<std::thread> threads;
    for (int worker = 0; worker < 3; ++worker) {
        threads.emplace_back([&, worker] {
            for (int i = 0; i < 200; ++i) {
                // Worker 2 uses ids 2000 to 2009, so workers never share an id. Each reuses its
                // ten ids, and id 1 is registered at i = 1 and again at i = 11 with no removal
                // between.
                const int32_t id = worker * 1000 + i % 10;
                registry.registerObject({id, ahead, 1, 1, &sphere});
                registry.updateObject(id, ahead);
                registry.registerCamera({id, ahead, 1});
                registry.updateCamera(id, {{1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0}});
                if (i % 3 == 0) {
                    registry.removeObject(id);
                    registry.removeCamera(id);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (uint64_t t = 1; t <= 300; ++t) {
            const int32_t id = registry.findGazedObject({0, 0, 0}, {0, 0, 1}, 5.f, Veyr_ErrorCode_None, t * 10);
            // Which object is hit, if any, depends on the interleaving, so the lower bound -1 is
            // all that can be checked.
            EXPECT_GE(id, -1);
            registry.findGazedObjectViaRaycast({0, 0, 0}, {0, 0, 1}, 4.f);
        }
    });
    // The threads hold references to registry, sphere and ahead, so they must end before these
    // locals do.
    for (auto& thread : threads)
        thread.join();
    EXPECT_GE(registry.lastResult(), -1);
}
