// The gaze cast over 10, 100 and 1000 registered objects (time per object should stay flat),
// next to the same closest-point projections in bare code over the same scene: what is left
// of the cast once the registry, its locks, the virtual colliders and the scoring are gone.
#include "client/gaze/ObjectRegistry.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using namespace Veyr;

constexpr float kSphereRadius = 0.2f;
constexpr float kCubeEdge = 0.3f;

// Spheres and boxes on a grid in front of the camera, one collider each at the object's
// origin; most miss the gaze, so most take the closest-point path, which is the dearer one.
struct SceneObject {
    int32_t id;
    glm::vec3 position;
    bool cube;
};

std::vector<SceneObject> scene(int count)
{
    std::vector<SceneObject> objects;
    for (int id = 0; id < count; ++id) {
        const float x = static_cast<float>(id % 10) - 4.5f;
        const float y = static_cast<float>((id / 10) % 10) - 4.5f;
        const float z = 5.f + static_cast<float>(id / 100);
        objects.push_back({id, {x, y, z}, id % 2 != 0});
    }
    return objects;
}

void fillRegistry(ObjectRegistry& registry, int count)
{
    Veyr_ObjectCollider sphere{};
    sphere.type = Veyr_ColliderType_Sphere;
    sphere.shape.sphereRadius = kSphereRadius;
    Veyr_ObjectCollider cube{};
    cube.type = Veyr_ColliderType_Cube;
    cube.shape.cubeSize = {kCubeEdge, kCubeEdge, kCubeEdge};
    for (const SceneObject& o : scene(count)) {
        const Veyr_ObjectPose pose{{1, 1, 1}, {0, 0, 0, 1}, {o.position.x, o.position.y, o.position.z}, {0, 0, 0}};
        registry.registerObject({o.id, pose, 1, 1, o.cube ? &cube : &sphere});
    }
    registry.registerCamera({0, {{1, 1, 1}, {0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0}}, 1});
}

// The gaze of frame t: a slow horizontal sway, so that successive casts are not identical.
glm::vec3 gazeAt(uint64_t t) { return {0.002f * static_cast<float>(t % 50), 0.f, 1.f}; }

void countObjects(benchmark::State& state, int count)
{
    state.counters["ns_per_object"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void BM_GazeCast(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    ObjectRegistry registry;
    fillRegistry(registry, count);
    uint64_t t = 0;
    for (auto _ : state) {
        t += 10;
        benchmark::DoNotOptimize(registry.findGazedObject({0, 0, 0}, gazeAt(t), 5.f, Veyr_ErrorCode_None, t));
    }
    countObjects(state, count);
}
BENCHMARK(BM_GazeCast)->Arg(10)->Arg(100)->Arg(1000);

// The baseline's copy of one object: its one collider's pose and shape in plain values. The
// rotation is kept as given (x, y, z, w) together with its inverse, which a cast needs for
// every projection into the collider's frame.
struct BareCollider {
    int32_t id;
    glm::vec3 position;
    glm::vec4 rotation;
    glm::vec4 toLocal;
    bool cube;
    glm::vec3 halfExtents;
    float radius;
};

glm::vec3 bareRotate(const glm::vec4& q, const glm::vec3& v)
{
    const glm::vec3 u(q);
    const glm::vec3 uv = glm::cross(u, v);
    return v + (uv * q.w + glm::cross(u, uv)) * 2.f;
}

// Slab test of a ray against a box about the origin.
bool bareBoxHit(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& half)
{
    float near = 0.f;
    float far = 1e30f;
    for (int axis = 0; axis < 3; ++axis) {
        if (direction[axis] == 0.f) {
            if (origin[axis] < -half[axis] || origin[axis] > half[axis])
                return false;
            continue;
        }
        const float inverse = 1.f / direction[axis];
        float a = (-half[axis] - origin[axis]) * inverse;
        float b = (half[axis] - origin[axis]) * inverse;
        if (a > b)
            std::swap(a, b);
        near = std::max(near, a);
        far = std::min(far, b);
    }
    return near <= far;
}

bool bareSphereHit(const glm::vec3& origin, const glm::vec3& direction, float radius)
{
    const float along = -glm::dot(origin, direction);
    return along > 0.f && glm::dot(origin, origin) - along * along <= radius * radius;
}

glm::vec3 bareClosestOnShape(const BareCollider& c, const glm::vec3& local)
{
    if (c.cube)
        return glm::clamp(local, -c.halfExtents, c.halfExtents);
    return local * (c.radius / glm::length(local));
}

// Baseline: for every collider, the ray into its frame and a hit test; on a miss the ten
// alternating projections (ray point into the collider's frame, closest point on the shape,
// back to the world, onto the ray) that the cast runs, keeping the nearest pair in front.
void BM_GazeCastBaseline_BareProjections(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::vector<BareCollider> colliders;
    for (const SceneObject& o : scene(count)) {
        const glm::vec4 rotation(0.f, 0.f, 0.f, 1.f);
        const float norm2 = glm::dot(rotation, rotation);
        const glm::vec4 toLocal(-rotation.x / norm2, -rotation.y / norm2, -rotation.z / norm2, rotation.w / norm2);
        colliders.push_back({o.id, o.position, rotation, toLocal, o.cube, glm::vec3(0.5f * kCubeEdge), kSphereRadius});
    }
    const glm::vec3 origin(0.f);
    uint64_t t = 0;
    for (auto _ : state) {
        t += 10;
        const glm::vec3 unit = glm::normalize(gazeAt(t));
        int32_t gazed = -1;
        float best = 0.f;
        for (const BareCollider& c : colliders) {
            const glm::vec3 localOrigin = bareRotate(c.toLocal, origin - c.position);
            const glm::vec3 localDirection = bareRotate(c.toLocal, unit);
            const bool hit = c.cube ? bareBoxHit(localOrigin, localDirection, c.halfExtents)
                                    : bareSphereHit(localOrigin, localDirection, c.radius);
            if (hit) {
                gazed = c.id;
                best = 0.f;
                continue;
            }
            glm::vec3 onRay = origin;
            glm::vec3 onCollider(0.f);
            float along = 0.f;
            for (int i = 0; i < 10; ++i) {
                const glm::vec3 local = bareRotate(c.toLocal, onRay - c.position);
                onCollider = c.position + bareRotate(c.rotation, bareClosestOnShape(c, local));
                along = glm::dot(unit, onCollider - origin);
                onRay = origin + unit * along;
            }
            const float separation2 = glm::dot(onCollider - onRay, onCollider - onRay);
            if (along > 0.f && (gazed < 0 || separation2 < best)) {
                gazed = c.id;
                best = separation2;
            }
        }
        benchmark::DoNotOptimize(gazed);
    }
    countObjects(state, count);
}
BENCHMARK(BM_GazeCastBaseline_BareProjections)->Arg(10)->Arg(100)->Arg(1000);

} // namespace
