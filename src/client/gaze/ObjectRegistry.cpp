// Registration of gazable objects and cameras, and the scoring of the gaze cast.
#include "client/gaze/ObjectRegistry.h"

#include "common/Errors.h"
#include "common/Log.h"

#include <algorithm>
#include <cmath>

namespace Veyr {

namespace {

// Keeps the registered objects and cameras and turns one gaze ray into scores, one for each camera
// and object pair that shares a group bit and has a collider giving a closest point.
// findGazedObject normalises the ray, has updateAllScores rebuild the scores, and then runs the
// decision stages until one of them settles the answer. The answer stays in lastResult_, which the
// filters read on the next cast to favour the object chosen before. Maps, colliders and
// lastResult_ are touched under the locks, cameras taken before objects.
constexpr float kRewindSeconds = 0.05f;         // latency of the eye data behind the objects
constexpr float kMinToleranceAngle = 0.017453292f;   // 1°
constexpr float kExtraToleranceAngle = 0.026179941f; // 1.5° more at 40° eccentricity and beyond
constexpr float kFullEccentricity = 0.69813174f;     // 40°
constexpr float kMaxDepth = 10.f;
constexpr float kTanMinimumAngle = 0.0034906729f; // tan 0.2°
constexpr float kAllowanceSeconds = 0.03f;

// Restores the colliders of an object however its scoring ends.
struct RewindGuard {
    ObjectRegistry::Object& object;
    ~RewindGuard()
    {
        for (auto& collider : object.colliders)
            collider->rewindTo0();
    }
};

} // namespace

// The base is built first, so pose_ is ready when the colliders are placed with it. The velocity
// inside description.pose is not read: an object counts as standing still until its first
// updateObject.
ObjectRegistry::Object::Object(const Veyr_GazableObject& description)
    : RegistryObject(toTrsTransform(description.pose), glm::vec3(0.f), description.id), group(description.group)
{
    colliders.reserve(description.colliderCount);
    for (uint32_t i = 0; i < description.colliderCount; ++i) {
        auto collider = makeCollider(description.colliders[i]);
        collider->updatePose(pose_);
        colliders.push_back(std::move(collider));
    }
}

void ObjectRegistry::Object::updatePose(const TrsTransform& pose)
{
    for (auto& collider : colliders)
        collider->updatePose(pose);
}

ObjectRegistry::Camera::Camera(const Veyr_CameraObject& description)
    : RegistryObject(toTrsTransform(description.pose), glm::vec3(0.f), description.id),
      groupMask(description.groupMask)
{
}

Veyr_ErrorCode ObjectRegistry::registerObject(const Veyr_GazableObject& description)
{
    // exchange hands the old true to a single caller, so the message appears once per registry
    // even when threads race here, ahead of the lock.
    if (firstObject_.exchange(false))
        Log(LogLevel::Debug) << "First object added to registry";
    // Negative ids are refused because a cast answers −1 for "no object".
    if (description.id < 0)
        return Veyr_ErrorCode_API_InvalidArgument;
    auto objects = objects_.lock();
    if (objects->count(description.id))
        return Veyr_ErrorCode_Object_AlreadyRegistered;
    try {
        // The Object is built in full before the map is touched, so a collider that cannot be
        // built leaves no half-made entry behind.
        objects->emplace(description.id, Object(description));
    } catch (...) {
        Log(LogLevel::Error) << "Failed to register gazable object. Error: " << CurrentExceptionMessage();
        return Veyr_ErrorCode_API_InvalidArgument;
    }
    return Veyr_ErrorCode_None;
}

bool ObjectRegistry::updateObject(int32_t id, const Veyr_ObjectPose& pose)
{
    auto objects = objects_.lock();
    auto it = objects->find(id);
    if (it == objects->end())
        return false;
    // Pose and velocity change under one lock, so a cast cannot pair a new pose with an old
    // velocity.
    it->second.updatePose(toTrsTransform(pose));
    it->second.updateVelocity(toGlm(pose.velocity));
    return true;
}

bool isUsableGazeRay(const glm::vec3& origin, const glm::vec3& direction)
{
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(origin[i]) || !std::isfinite(direction[i]))
            return false;
    // Finite components are not enough, since the length squares them: 1e20 overflows to infinity
    // and 1e-30 underflows to zero, and both are refused here before a caller divides by the
    // length.
    const float length = glm::length(direction);
    return std::isfinite(length) && length > 0.f;
}

bool ObjectRegistry::removeObject(int32_t id) { return objects_.lock()->erase(id) > 0; }

Veyr_ErrorCode ObjectRegistry::registerCamera(const Veyr_CameraObject& description)
{
    if (description.id < 0)
        return Veyr_ErrorCode_API_InvalidArgument;
    auto cameras = cameras_.lock();
    if (cameras->count(description.id))
        return Veyr_ErrorCode_Object_AlreadyRegistered;
    cameras->emplace(description.id, Camera(description));
    return Veyr_ErrorCode_None;
}

bool ObjectRegistry::updateCamera(int32_t id, const Veyr_ObjectPose& pose)
{
    auto cameras = cameras_.lock();
    auto it = cameras->find(id);
    if (it == cameras->end())
        return false;
    it->second.updatePose(toTrsTransform(pose));
    it->second.updateVelocity(toGlm(pose.velocity));
    return true;
}

bool ObjectRegistry::removeCamera(int32_t id) { return cameras_.lock()->erase(id) > 0; }

int32_t ObjectRegistry::lastResult()
{
    auto objects = objects_.lock();
    return lastResult_;
}

int32_t ObjectRegistry::findGazedObject(const glm::vec3& origin, const glm::vec3& direction, float depth,
                                        Veyr_ErrorCode /*depthError*/, uint64_t timestampMs)
{
    auto cameras = cameras_.lock();
    auto objects = objects_.lock();
    if (!isUsableGazeRay(origin, direction)) {
        // Nothing can be looked at along no direction; the estimators are not fed either.
        lastResult_ = -1;
        return lastResult_;
    }
    const glm::vec3 unitDirection = direction / glm::length(direction);
    updateAllScores(*cameras, *objects, origin, unitDirection, depth, timestampMs);
    // A filter returns true once it has stored the answer, so the velocity filter and the final
    // decision run only while two or more scores remain.
    if (!gazeSpatialFilter(*objects) && !gazeVelocityFilter(*objects))
        makeFinalDecision(*objects);
    return lastResult_;
}

void ObjectRegistry::updateAllScores(CameraMap& cameras, ObjectMap& objects, const glm::vec3& origin,
                                     const glm::vec3& unitDirection, float depth, uint64_t timestampMs)
{
    // Done for every object, including those no camera will match, because the filters walk the
    // whole map and would otherwise read scores of the previous cast.
    for (auto& entry : objects)
        entry.second.scores.clear();

    // Clamped: rounding can carry a unit vector's component just past 1.
    const float eccentricity = std::acos(std::clamp(unitDirection.z, -1.f, 1.f));
    // Grows linearly with the angle from the headset's z axis and stops at 40°: 1° straight ahead,
    // 1 + 1.5 × 0.5 = 1.75° at 20°, 2.5° from 40° on.
    const float toleranceAngle =
        kMinToleranceAngle + kExtraToleranceAngle * std::min(eccentricity / kFullEccentricity, 1.f);
    const float tanTolerance = std::tan(toleranceAngle);
    const float clampedDepth = std::min(depth, kMaxDepth);

    for (auto& cameraEntry : cameras) {
        Camera& camera = cameraEntry.second;
        const TrsTransform cameraPose = camera.getPose();
        const glm::vec3 worldOrigin = cameraPose.position + rotate(cameraPose.rotation, origin);
        const glm::vec3 gaze = rotate(cameraPose.rotation, unitDirection);
        // Fed after the camera rotation, so turning the head counts as gaze movement too. The
        // division keeps the sample at unit length even when the camera's quaternion is not
        // normalised.
        camera.estimator.update(timestampMs, gaze / glm::length(gaze));
        const glm::vec3 gazeVelocity = camera.estimator.velocity();

        for (auto& objectEntry : objects) {
            Object& object = objectEntry.second;
            if ((object.group & camera.groupMask) == 0 || object.colliders.empty())
                continue;
            for (auto& collider : object.colliders)
                collider->rewind(object.ownVelocity, kRewindSeconds);
            // Lives for one pass of the loop body, so the colliders are restored before the next
            // camera rewinds the same object, also when the pass ends early at the continue below.
            RewindGuard restore{object};

            bool found = false;
            float best = 0.f;
            glm::vec3 onCollider(0.f), onRay(0.f);
            for (auto& collider : object.colliders) {
                glm::vec3 a, b;
                if (!collider->closestPointToRayWorldSpace(worldOrigin, gaze, a, b))
                    continue;
                const float distance2 = glm::dot(a - b, a - b);
                if (!found || distance2 < best) {
                    found = true;
                    best = distance2;
                    onCollider = a;
                    onRay = b;
                }
            }
            if (!found)
                continue;

            Score score;
            const glm::vec3 toPoint = onCollider - worldOrigin;
            const float r = glm::length(toPoint);
            const glm::vec3 p = toPoint / r;
            const glm::vec3 gap = onCollider - onRay;
            const float s = glm::length(gap);
            score.distance = r;
            score.separation = s;
            // atan2 of the cross and dot products stays accurate near zero, where acos loses
            // precision; makeFinalDecision compares this angle with a limit of only 0.2°.
            score.angle = std::fabs(std::atan2(glm::length(glm::cross(p, gaze)), glm::dot(p, gaze)));
            const glm::vec3 relative = object.ownVelocity - camera.getVelocity();
            const glm::vec3 across = relative - glm::dot(relative, gaze) * gaze;
            score.minimumRadius = r * kTanMinimumAngle;
            // The part of the sideways velocity that runs along the gap, times 30 ms: 2 units per
            // second straight along it allow 0.06 units. Below the minimum radius the allowance is
            // zero, which also keeps a gap of length zero out of the division.
            score.velocityAllowance =
                s < score.minimumRadius ? 0.f : std::fabs(glm::dot(gap, across)) * kAllowanceSeconds / s;
            score.toleranceRadius = r * tanTolerance;
            const float clampedDistance = std::min(r, kMaxDepth);
            score.depthError = std::fabs(clampedDepth - clampedDistance);
            // 40% of the capped distance, but at least 0.3: 0.3 at 0.5 units, 2 at 5 units, and 4
            // from 10 units on.
            score.depthTolerance = std::max(0.4f * clampedDistance, 0.3f);
            // Speed at which the gaze point would sweep at the object's distance: a direction
            // changing by 0.2 per second across p gives 1 unit per second at 5 units. A small
            // velocityError therefore means that the eye moves along with the object.
            const glm::vec3 gazePointVelocity = r * (gazeVelocity - p * glm::dot(gazeVelocity, p));
            score.velocityError = glm::length(across - gazePointVelocity);
            score.velocityValid = camera.estimator.valid();
            score.filtered = false;
            object.scores.push_back(score);
        }
    }
}

} // namespace Veyr
