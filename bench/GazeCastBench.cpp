// The gaze cast over 10, 100 and 1000 registered objects (time per object should stay flat),
// next to a bare ray-sphere loop over the same number of spheres.
#include "client/gaze/ObjectRegistry.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace Veyr;

// Spheres and boxes on a grid in front of the camera; most miss the gaze, so most take the
// closest-point path, which is the dearer one.
void fillScene(ObjectRegistry& registry, int count)
{
    Veyr_ObjectCollider sphere{};
    sphere.type = Veyr_ColliderType_Sphere;
    sphere.shape.sphereRadius = 0.2f;
    Veyr_ObjectCollider cube{};
    cube.type = Veyr_ColliderType_Cube;
    cube.shape.cubeSize = {0.3f, 0.3f, 0.3f};
    for (int id = 0; id < count; ++id) {
        const float x = static_cast<float>(id % 10) - 4.5f;
        const float y = static_cast<float>((id / 10) % 10) - 4.5f;
        const float z = 5.f + static_cast<float>(id / 100);
        const Veyr_ObjectPose pose{{1, 1, 1}, {0, 0, 0, 1}, {x, y, z}, {0, 0, 0}};
        const Veyr_ObjectCollider* collider = id % 2 ? &cube : &sphere;
        registry.registerObject({id, pose, 1, 1, collider});
    }
    registry.registerCamera({0, {{1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0}}, 1});
}

void BM_GazeCast(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    ObjectRegistry registry;
    fillScene(registry, count);
    uint64_t t = 0;
    for (auto _ : state) {
        t += 10;
        const float sway = 0.002f * static_cast<float>(t % 50);
        benchmark::DoNotOptimize(registry.findGazedObject({0, 0, 0}, {sway, 0.f, 1.f}, 5.f, Veyr_ErrorCode_None, t));
    }
    state.counters["ns_per_object"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_GazeCast)->Arg(10)->Arg(100)->Arg(1000);

// Baseline: one ray against the same number of spheres, no scoring, no locks.
void BM_GazeCastBaseline_RaySphere(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::vector<glm::vec4> spheres;
    for (int id = 0; id < count; ++id)
        spheres.emplace_back(static_cast<float>(id % 10) - 4.5f, static_cast<float>((id / 10) % 10) - 4.5f,
                             5.f + static_cast<float>(id / 100), 0.2f);
    uint64_t t = 0;
    for (auto _ : state) {
        t += 10;
        const glm::vec3 d = glm::normalize(glm::vec3(0.002f * static_cast<float>(t % 50), 0.f, 1.f));
        int hits = 0;
        for (const glm::vec4& s : spheres) {
            const glm::vec3 l(s);
            const float along = glm::dot(l, d);
            hits += glm::dot(l, l) - along * along <= s.w * s.w && along > 0.f;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.counters["ns_per_object"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_GazeCastBaseline_RaySphere)->Arg(10)->Arg(100)->Arg(1000);

} // namespace
