// Pose, rewind and world-space questions shared by every collider shape.
#include "client/gaze/GazeCollider.h"

#include "client/gaze/GazeColliderCube.h"
#include "client/gaze/GazeColliderMesh.h"
#include "client/gaze/GazeColliderSphere.h"
#include "common/ThrowStream.h"

namespace Veyr {

// Answers ray and point questions for a posed shape by moving them into the collider's frame,
// asking the concrete shape there and moving the answer back. The pose has to be set first, and
// updateRay has to run before the intersection tests, which read the ray it stored.
// closestPointToRayWorldSpace does this itself and so replaces the stored ray. The box tests at
// the top are shared by the shapes that use a box.
bool boxAxisHit(const Ray& ray, const glm::vec3& centre, const glm::vec3& halfExtents, int axis, float& t)
{
    const glm::vec3 origin = ray.origin - centre;
    // An origin between the two faces of this axis cannot enter through either, so an origin
    // inside the whole box gives no hit on any axis.
    if (-halfExtents[axis] <= origin[axis] && origin[axis] <= halfExtents[axis])
        return false;
    const float side = origin[axis] < -halfExtents[axis] ? -1.f : 1.f;
    const float slope = ray.direction[axis] * side;
    if (!(slope < -kColliderEpsilon))
        return false; // parallel to the face or running away from it
    // Multiplying by side lets one formula serve both faces: origin 5, half extent 1 and direction
    // -1 give side 1, slope -1 and t = (1 - 5) / -1 = 4.
    t = side * (halfExtents[axis] * side - origin[axis]) / slope;
    const glm::vec3 onPlane = origin + ray.direction * t;
    for (int other = 0; other < 3; ++other) {
        if (other == axis)
            continue;
        if (onPlane[other] < -halfExtents[other] || onPlane[other] > halfExtents[other])
            return false;
    }
    return true;
}

bool boxRayHit(const Ray& ray, const glm::vec3& centre, const glm::vec3& halfExtents, float& t)
{
    for (int axis = 0; axis < 3; ++axis)
        if (boxAxisHit(ray, centre, halfExtents, axis, t))
            return true;
    return false;
}

void Collider::updatePose(const TrsTransform& pose)
{
    pose_ = pose;
    meanScale_ = (pose.scale.x + pose.scale.y + pose.scale.z) / 3.f;
}

void Collider::rewind(const glm::vec3& velocity, float seconds)
{
    // Undoing an earlier rewind first keeps a shifted pose from being remembered as the real one.
    rewindTo0();
    rememberedPose_ = pose_;
    pose_.position -= velocity * seconds;
    rewound_ = true;
}

void Collider::rewindTo0()
{
    if (!rewound_)
        return;
    pose_ = rememberedPose_;
    rewound_ = false;
}

void Collider::updateRay(const Ray& worldRay)
{
    // Scale is left out, so distances along the local ray equal world distances; the shapes scale
    // themselves instead.
    const Quaternion toLocal = inverse(pose_.rotation);
    localRay_.origin = rotate(toLocal, worldRay.origin - pose_.position);
    localRay_.direction = rotate(toLocal, worldRay.direction);
}

void Collider::closestPointToPointWorldSpace(const glm::vec3& point, glm::vec3& closest) const
{
    const glm::vec3 local = rotate(inverse(pose_.rotation), point - pose_.position);
    glm::vec3 localClosest;
    closestPointToPointColSpace(local, localClosest);
    closest = pose_.position + rotate(pose_.rotation, localClosest);
}

bool Collider::closestPointToRayWorldSpace(const glm::vec3& origin, const glm::vec3& direction, glm::vec3& onCollider,
                                           glm::vec3& onRay)
{
    const glm::vec3 unit = direction / glm::length(direction);
    updateRay({origin, unit});
    float t = 0.f;
    // The order matters: box and sphere compute their hit in mayIntersectRay, and intersectRay
    // only hands it back.
    if (mayIntersectRay() && intersectRay(t)) {
        onCollider = onRay = origin + unit * t;
        return true;
    }
    // No hit: alternate projections between the shape and the ray converge on the nearest pair.
    onRay = origin;
    float along = 0.f;
    for (int i = 0; i < 10; ++i) {
        closestPointToPointWorldSpace(onRay, onCollider);
        // Not clamped at zero, so onRay may lie behind the origin; the return value reports that.
        along = glm::dot(unit, onCollider - origin);
        onRay = origin + unit * along;
    }
    return along > 0.f;
}

std::unique_ptr<Collider> makeCollider(const Veyr_ObjectCollider& description)
{
    const glm::vec3 centre = toGlm(description.center);
    switch (description.type) {
    case Veyr_ColliderType_Cube:
        return std::make_unique<CubeCollider>(centre, toGlm(description.shape.cubeSize));
    case Veyr_ColliderType_Sphere:
        return std::make_unique<SphereCollider>(centre, description.shape.sphereRadius);
    case Veyr_ColliderType_Mesh:
        return std::make_unique<MeshCollider>(centre, description.shape.mesh);
    default:
        break;
    }
    Details::ThrowStream("Encountered an unsupported collider type: ") << static_cast<int32_t>(description.type);
}

} // namespace Veyr
