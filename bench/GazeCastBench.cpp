// The gaze cast over 10, 100 and 1000 registered objects (time per object should stay flat),
// next to the same cast in bare code over the same scene: the rewind, the ray into each
// collider's frame, the hit test, the closest-point projections, the scoring, the gaze's
// velocity estimate and the filters, without the registry's maps, locks and virtual colliders.
#include "client/gaze/ObjectRegistry.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace Veyr;

constexpr float kSphereRadius = 0.2f;
constexpr float kCubeEdge = 0.3f;
constexpr float kDepth = 5.f;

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

// Must describe the same scene as the constructor of bare::Cast: unit scale, identity rotation, no
// velocity, camera at the origin. A change to one without the other makes the baseline's check
// fail.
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

// The library multiplies the count by the iterations, divides by the elapsed seconds and inverts,
// so the counter is in seconds per object: a cast of 2 µs over 100 objects gives 2e-8, which the
// console shows with an SI prefix.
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
        // The gaze and its timestamp advance together, 10 ms a cast, which makes gazeAt cycle
        // through five directions with x from 0 to 0.08.
        t += 10;
        benchmark::DoNotOptimize(registry.findGazedObject({0, 0, 0}, gazeAt(t), kDepth, Veyr_ErrorCode_None, t));
    }
    countObjects(state, count);
}
BENCHMARK(BM_GazeCast)->Arg(10)->Arg(100)->Arg(1000);

// The bare cast: plain arrays in place of the registry, the same arithmetic in the same order
// as the library, so that it names the same object. Constants and formulas are the library's.
namespace bare {

constexpr float kRewindSeconds = 0.05f;
constexpr float kMinToleranceAngle = 0.017453292f;
constexpr float kExtraToleranceAngle = 0.026179941f;
constexpr float kFullEccentricity = 0.69813174f;
constexpr float kMaxDepth = 10.f;
constexpr float kTanMinimumAngle = 0.0034906729f;
constexpr float kAllowanceSeconds = 0.03f;
// The tangent of 4 degrees; multiplied by a distance it gives the velocity error that is tolerated
// whatever the best score is.
constexpr float kTanVelocityAngle = 0.06992681f;
constexpr float kFinalAngle = 0.0034906587f;
constexpr float kRatio = 1.5f;
constexpr float kEpsilon = 1.1920929e-7f;
constexpr size_t kHistorySize = 50;
constexpr float kSaccadeSpeed = 5.235988f;
constexpr uint64_t kWindowMs = 200;

// Rotations as x, y, z, w.
glm::vec3 rotate(const glm::vec4& q, const glm::vec3& v)
{
    const glm::vec3 u(q.x, q.y, q.z);
    const glm::vec3 uv = glm::cross(u, v);
    const glm::vec3 uuv = glm::cross(u, uv);
    return v + (uv * q.w + uuv) * 2.f;
}

glm::vec4 inverse(const glm::vec4& q)
{
    const float norm2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    return {-q.x / norm2, -q.y / norm2, -q.z / norm2, q.w / norm2};
}

// One object with its one collider: the pose and velocity it was given, the shape in the
// collider's frame, and the mean scale, computed when the pose is set.
struct Object {
    int32_t id;
    uint32_t group;
    glm::vec3 position;
    glm::vec4 rotation;
    glm::vec3 scale;
    float meanScale;
    glm::vec3 velocity;
    bool cube;
    glm::vec3 centre;
    glm::vec3 halfExtents;
    float radius;
};

// An object is cast against only if its group shares at least one bit with groupMask.
struct Camera {
    glm::vec3 position;
    glm::vec4 rotation;
    glm::vec3 velocity;
    uint32_t groupMask;
};

// What one cast knows about one object ahead of the gaze. The filters edit it in place:
// spatialFilter sets filtered, and velocityFilter may halve velocityError and set filtered on more
// scores.
struct Score {
    int32_t id;
    float angle;
    float velocityError;
    bool velocityValid;
    float distance;
    float separation;
    float toleranceRadius;
    float minimumRadius;
    float velocityAllowance;
    float depthError;
    float depthTolerance;
    bool filtered;
};

// The gaze's angular velocity from the latest samples, newest first, emptied by a saccade.
struct Estimator {
    struct Entry {
        uint64_t timestampMs = 0;
        glm::vec3 direction{0.f};
    };
    std::array<Entry, kHistorySize> entries{};
    uint64_t count = 0;
    bool valid = false;
    glm::vec3 velocity{0.f};

    // A repeated timestamp adds no sample, and its direction is ignored; the velocity is worked
    // out again from the history already there. Neighbouring entries therefore never share a
    // timestamp, which keeps the division by seconds below from dividing by zero.
    void update(uint64_t timestampMs, const glm::vec3& unitDirection)
    {
        if (count == 0 || entries[0].timestampMs != timestampMs) {
            if (count < kHistorySize)
                ++count;
            // Runs from the oldest slot down, since going upwards would copy the newest entry over
            // all the others.
            for (size_t i = kHistorySize - 1; i > 0; --i)
                entries[i] = entries[i - 1];
            entries[0] = {timestampMs, unitDirection};
        }
        if (count >= 2) {
            const glm::vec3& g0 = entries[0].direction;
            const glm::vec3& g1 = entries[1].direction;
            const float angle = std::fabs(std::atan2(glm::length(glm::cross(g0, g1)), glm::dot(g0, g1)));
            const float seconds = static_cast<float>(entries[0].timestampMs - entries[1].timestampMs) * 0.001f;
            // The sample that ends the jump is dropped too, so three further samples are needed
            // before the velocity is valid again. When gazeAt returns from x = 0.08 to 0, the gaze
            // turns about 0.08 rad in 10 ms, or 8 rad/s, which is over the limit and empties the
            // history.
            if (angle / seconds > kSaccadeSpeed) {
                entries.fill(Entry{});
                count = 0;
            }
        }
        valid = false;
        velocity = glm::vec3(0.f);
        if (count < 2)
            return;
        const uint64_t newest = entries[0].timestampMs;
        size_t k = 1;
        // Stops at the first entry older than the window or at the last entry, and the reference
        // is the one before it. With a full history at 10 ms steps, k stops at 21 (210 ms) and the
        // reference is entry 20, exactly 200 ms old. With two samples k stays 1 and there is no
        // estimate.
        while (k != count - 1 && newest - entries[k].timestampMs <= kWindowMs)
            ++k;
        if (k < 2)
            return;
        const Entry& reference = entries[k - 1];
        valid = true;
        // The difference of two unit vectors over the time between them, which for small angles is
        // close to radians per second.
        velocity = (entries[0].direction - reference.direction) /
                   (static_cast<float>(newest - reference.timestampMs) * 0.001f);
    }
};

// The ray enters the box through the face of `axis` on the origin's side.
bool boxAxisHit(const glm::vec3& rayOrigin, const glm::vec3& direction, const glm::vec3& centre,
                const glm::vec3& half, int axis, float& t)
{
    const glm::vec3 origin = rayOrigin - centre;
    // An origin between the two planes of this axis cannot enter through either. An origin inside
    // the box is refused on all three axes, so it counts as no hit.
    if (-half[axis] <= origin[axis] && origin[axis] <= half[axis])
        return false;
    const float side = origin[axis] < -half[axis] ? -1.f : 1.f;
    const float slope = direction[axis] * side;
    // After the multiplication by side, a negative slope means the ray moves towards the box. This
    // also refuses rays nearly parallel to the face, whose division would blow up.
    if (!(slope < -kEpsilon))
        return false;
    // For a half extent of 0.15 and an origin at -5 looking along +1, side is -1, slope is -1 and
    // t = -1 * (-0.15 + 5) / -1 = 4.85.
    t = side * (half[axis] * side - origin[axis]) / slope;
    const glm::vec3 onPlane = origin + direction * t;
    for (int other = 0; other < 3; ++other) {
        if (other == axis)
            continue;
        if (onPlane[other] < -half[other] || onPlane[other] > half[other])
            return false;
    }
    return true;
}

// Needs a unit direction, because along is used as a distance. A sphere of radius 0.2 centred 5
// units straight ahead gives along = 5, miss2 = 0, half = 0.2 and t = 4.8.
bool sphereHit(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& centre, float radius, float& t)
{
    if (glm::length(origin - centre) <= radius)
        return false;
    const glm::vec3 toCentre = centre - origin;
    const float along = glm::dot(toCentre, direction);
    const float miss2 = glm::dot(toCentre, toCentre) - along * along;
    if (miss2 > radius * radius)
        return false;
    const float half = std::sqrt(radius * radius - miss2);
    // The origin is outside the sphere here, so apart from rounding the second form is reached
    // only when the sphere lies behind; t is then negative and the last test refuses it.
    t = along > half + kEpsilon ? along - half : along + half;
    return t > kEpsilon;
}

struct Cast {
    std::vector<Object> objects; // by id
    Camera camera;
    Estimator estimator;
    std::vector<Score> scores; // emptied, not freed, by every cast
    // Carried from cast to cast, as the filters favour the object named last. It starts at 0,
    // which is also the id of the scene's first object, so that object is the favoured one in the
    // first cast.
    int32_t lastResult = 0;

    explicit Cast(int count)
    {
        for (const SceneObject& o : scene(count)) {
            const glm::vec3 scale(1.f);
            const float meanScale = (scale.x + scale.y + scale.z) / 3.f;
            objects.push_back({o.id, 1, o.position, glm::vec4(0.f, 0.f, 0.f, 1.f), scale, meanScale, glm::vec3(0.f),
                               o.cube, glm::vec3(0.f), glm::vec3(kCubeEdge) * 0.5f, kSphereRadius});
        }
        camera = {glm::vec3(0.f), glm::vec4(0.f, 0.f, 0.f, 1.f), glm::vec3(0.f), 1};
        // One slot per object is enough for any cast, so score() never allocates while being
        // timed.
        scores.reserve(objects.size());
    }

    // The closest pair of the rewound collider and the ray; false when it lies behind the origin.
    static bool closestToRay(const Object& o, const glm::vec3& position, const glm::vec3& origin,
                             const glm::vec3& direction, glm::vec3& onCollider, glm::vec3& onRay)
    {
        const glm::vec3 unit = direction / glm::length(direction);
        const glm::vec4 toLocal = inverse(o.rotation);
        const glm::vec3 localOrigin = rotate(toLocal, origin - position);
        const glm::vec3 localDirection = rotate(toLocal, unit);
        float t = 0.f;
        bool hit = false;
        if (o.cube) {
            const glm::vec3 centre = o.scale * o.centre;
            const glm::vec3 half = o.scale * o.halfExtents;
            for (int axis = 0; axis < 3 && !hit; ++axis)
                hit = boxAxisHit(localOrigin, localDirection, centre, half, axis, t);
        } else {
            hit = sphereHit(localOrigin, localDirection, o.meanScale * o.centre, o.meanScale * o.radius, t);
        }
        // On a hit both points are the same, which makes the separation exactly 0 in score().
        if (hit) {
            onCollider = onRay = origin + unit * t;
            return true;
        }
        onRay = origin;
        float along = 0.f;
        // Alternating projections: the point of the collider closest to the current ray point,
        // then the ray point closest to that, starting from the origin. The fixed ten rounds make
        // each miss cost the same, with no test for convergence.
        for (int i = 0; i < 10; ++i) {
            const glm::vec3 local = rotate(inverse(o.rotation), onRay - position);
            glm::vec3 closest;
            if (o.cube) {
                const glm::vec3 centre = o.scale * o.centre;
                const glm::vec3 half = o.scale * o.halfExtents;
                closest = centre + glm::clamp(local - centre, -half, half);
            } else {
                const glm::vec3 centre = o.meanScale * o.centre;
                const float radius = o.meanScale * o.radius;
                const glm::vec3 offset = local - centre;
                closest = centre + offset / glm::length(offset) * radius;
            }
            onCollider = position + rotate(o.rotation, closest);
            along = glm::dot(unit, onCollider - origin);
            onRay = origin + unit * along;
        }
        return along > 0.f;
    }

    void score(const glm::vec3& origin, const glm::vec3& unitDirection, float depth, uint64_t timestampMs)
    {
        scores.clear();
        // The angle from the camera's forward axis, so it is taken before the camera's rotation is
        // applied. The clamp matters because rounding can push z just over 1, where acos gives
        // NaN.
        const float eccentricity = std::acos(std::clamp(unitDirection.z, -1.f, 1.f));
        const float toleranceAngle =
            kMinToleranceAngle + kExtraToleranceAngle * std::min(eccentricity / kFullEccentricity, 1.f);
        const float tanTolerance = std::tan(toleranceAngle);
        const float clampedDepth = std::min(depth, kMaxDepth);

        const glm::vec3 worldOrigin = camera.position + rotate(camera.rotation, origin);
        const glm::vec3 gaze = rotate(camera.rotation, unitDirection);
        // Fed once per cast, before the loop that uses its velocity for every object. The
        // direction is in world space, so turning the camera counts as gaze movement too.
        estimator.update(timestampMs, gaze / glm::length(gaze));
        const glm::vec3 gazeVelocity = estimator.velocity;

        for (const Object& o : objects) {
            if ((o.group & camera.groupMask) == 0)
                continue;
            // Where the object was 50 ms ago, going by its current velocity.
            const glm::vec3 rewound = o.position - o.velocity * kRewindSeconds;
            glm::vec3 onCollider, onRay;
            // Objects behind the origin get no score at all, so no later step can choose them. For
            // the rest the point lies ahead of the origin, so r below is above 0.
            if (!closestToRay(o, rewound, worldOrigin, gaze, onCollider, onRay))
                continue;

            Score s;
            s.id = o.id;
            const glm::vec3 toPoint = onCollider - worldOrigin;
            const float r = glm::length(toPoint);
            const glm::vec3 p = toPoint / r;
            const glm::vec3 gap = onCollider - onRay;
            const float separation = glm::length(gap);
            s.distance = r;
            s.separation = separation;
            // atan2 of the cross and dot products stays accurate at the tiny angles that
            // finalDecision compares, where acos would not.
            s.angle = std::fabs(std::atan2(glm::length(glm::cross(p, gaze)), glm::dot(p, gaze)));
            const glm::vec3 relative = o.velocity - camera.velocity;
            const glm::vec3 across = relative - glm::dot(relative, gaze) * gaze;
            s.minimumRadius = r * kTanMinimumAngle;
            // The relative speed along the gap, over 30 ms. The first branch also covers a direct
            // hit, whose separation of 0 would otherwise be the divisor.
            s.velocityAllowance = separation < s.minimumRadius
                                      ? 0.f
                                      : std::fabs(glm::dot(gap, across)) * kAllowanceSeconds / separation;
            s.toleranceRadius = r * tanTolerance;
            const float clampedDistance = std::min(r, kMaxDepth);
            s.depthError = std::fabs(clampedDepth - clampedDistance);
            s.depthTolerance = std::max(0.4f * clampedDistance, 0.3f);
            // The part of the gaze velocity across the line of sight, scaled by distance: the
            // speed at which the gaze point sweeps at the object's range. An object followed by
            // the eyes moves at nearly that speed, which leaves a small velocityError.
            const glm::vec3 gazePointVelocity = r * (gazeVelocity - p * glm::dot(gazeVelocity, p));
            s.velocityError = glm::length(across - gazePointVelocity);
            s.velocityValid = estimator.valid;
            s.filtered = false;
            scores.push_back(s);
        }
    }

    // Returns true when the cast is decided: no candidate gives -1, one gives its id. With
    // several, lastResult is left alone, because the next filter still needs the previous cast's
    // answer.
    bool finish(size_t count, int32_t id)
    {
        if (count > 1)
            return false;
        lastResult = count == 0 ? -1 : id;
        return true;
    }

    bool spatialFilter()
    {
        size_t count = 0;
        int32_t id = -1;
        for (Score& s : scores) {
            const float c = s.id == lastResult ? 2.f : 1.f;
            // The last result keeps a doubled reach, so the answer does not flicker at the edge.
            // For a still object 5 units straight ahead, the reach is 0.0873 + 0.0175 = 0.105, or
            // 0.21 if it was named last.
            const float reach = c * (s.toleranceRadius + s.minimumRadius + s.velocityAllowance);
            s.filtered = !(s.separation < reach);
            if (!s.filtered) {
                ++count;
                id = s.id;
            }
        }
        return finish(count, id);
    }

    bool velocityFilter()
    {
        float best = std::numeric_limits<float>::max();
        for (Score& s : scores) {
            const float c = s.id == lastResult ? 2.f : 1.f;
            // Halves the error of the last result. This must be done for every score before the
            // second loop, which compares the errors with best. Scores are rebuilt by each cast,
            // so the halving does not build up.
            s.velocityError /= c;
            if (!s.filtered && s.velocityValid && s.velocityError < best)
                best = s.velocityError;
        }
        size_t count = 0;
        int32_t id = -1;
        for (Score& s : scores) {
            // Without a valid gaze velocity no score is counted, so the cast ends with -1 even
            // though several objects were in reach. With one, the best score always survives the
            // test below.
            if (s.filtered || !s.velocityValid)
                continue;
            // Both limits must be exceeded. With a best error of 0.2 at a distance of 5, an error
            // of 0.34 is over 1.5 * 0.2 = 0.3 but under 5 * 0.0699 = 0.35, so the object stays.
            if (s.velocityError > kRatio * best && s.velocityError > s.distance * kTanVelocityAngle) {
                s.filtered = true;
            } else {
                ++count;
                id = s.id;
            }
        }
        return finish(count, id);
    }

    // Among objects within 0.2 degrees of the gaze the nearest wins, otherwise the one at the
    // smallest angle. It goes through all scores, filtered or not, and ties go to the earlier one.
    // It is reached only with several candidates, so there is always a result.
    void finalDecision()
    {
        const Score* nearest = nullptr;
        const Score* straightest = nullptr;
        for (const Score& s : scores) {
            if (s.angle < kFinalAngle && (!nearest || s.distance < nearest->distance))
                nearest = &s;
            if (!straightest || s.angle < straightest->angle)
                straightest = &s;
        }
        if (nearest)
            lastResult = nearest->id;
        else if (straightest)
            lastResult = straightest->id;
    }

    int32_t find(const glm::vec3& origin, const glm::vec3& direction, float depth, uint64_t timestampMs)
    {
        bool usable = true;
        for (int i = 0; i < 3; ++i)
            usable = usable && std::isfinite(origin[i]) && std::isfinite(direction[i]);
        const float length = glm::length(direction);
        // The length is tested as well because finite components can still overflow to infinity
        // when squared. An unusable gaze resets the last result but leaves the velocity history
        // untouched.
        if (!usable || !std::isfinite(length) || !(length > 0.f)) {
            lastResult = -1;
            return lastResult;
        }
        score(origin, direction / length, depth, timestampMs);
        // Each stage runs only if the one before left more than one candidate.
        if (!spatialFilter() && !velocityFilter())
            finalDecision();
        return lastResult;
    }
};

} // namespace bare

// The gazes of the check: the timed sway, then a slow sweep across the whole grid that passes
// over (and through rows of) objects, slow enough for the velocity estimate to stay valid.
glm::vec3 checkGaze(int frame)
{
    if (frame < 100)
        return gazeAt(static_cast<uint64_t>(frame) * 10);
    const float k = static_cast<float>(frame - 100);
    // At most 0.9 * sqrt(0.013² + 0.017²) = 0.019 per 10 ms frame, or about 1.9 rad/s, well under
    // the saccade limit of 5.2. The differing frequencies keep the sweep from running back and
    // forth on one line.
    return {0.9f * std::sin(0.013f * k), 0.9f * std::sin(0.017f * k), 1.f};
}

// Baseline: the same cast in bare code; before timing, the two casts must name the same object
// in every frame of the check.
void BM_GazeCastBaseline_BareCast(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    {
        ObjectRegistry registry;
        fillRegistry(registry, count);
        // Both sides start fresh and see the same gazes and timestamps, since each answer depends
        // on the casts before it. They are dropped after the check, so the timed cast below begins
        // with an empty history, as the registry in BM_GazeCast does.
        bare::Cast cast(count);
        for (int frame = 0; frame < 2000; ++frame) {
            const uint64_t t = 10 * static_cast<uint64_t>(frame + 1);
            const glm::vec3 gaze = checkGaze(frame);
            const int32_t ours = registry.findGazedObject({0, 0, 0}, gaze, kDepth, Veyr_ErrorCode_None, t);
            if (cast.find({0, 0, 0}, gaze, kDepth, t) != ours) {
                state.SkipWithError("the bare cast names another object than the library");
                return;
            }
        }
    }
    bare::Cast cast(count);
    uint64_t t = 0;
    for (auto _ : state) {
        t += 10;
        benchmark::DoNotOptimize(cast.find({0, 0, 0}, gazeAt(t), kDepth, t));
    }
    countObjects(state, count);
}
BENCHMARK(BM_GazeCastBaseline_BareCast)->Arg(10)->Arg(100)->Arg(1000);

} // namespace
