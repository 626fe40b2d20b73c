// The shape a gazable object is hit by: the common part of box, sphere and mesh colliders
// (pose, rewind along the velocity, the ray in the collider's frame, closest points).
#pragma once

#include "VeyrClient.h"
#include "client/gaze/TrsTransform.h"

#include <glm/glm.hpp>

#include <memory>

namespace Veyr {

// Below this a determinant or a slope counts as zero (the single-precision machine epsilon).
constexpr float kColliderEpsilon = 1.1920929e-7f;

struct Ray {
    glm::vec3 origin{0.f};
    glm::vec3 direction{0.f};
};

struct BoundingBox {
    glm::vec3 centre{0.f};
    glm::vec3 halfExtents{0.f};
};

// Whether the ray enters the box through the face of `axis` on the origin's side; writes the
// distance to that face's plane into t whenever the ray runs towards it. Face borders count.
bool boxAxisHit(const Ray& ray, const glm::vec3& centre, const glm::vec3& halfExtents, int axis, float& t);

// The three axis tests in order; the first hit answers. t holds the latest distance written.
bool boxRayHit(const Ray& ray, const glm::vec3& centre, const glm::vec3& halfExtents, float& t);

// One collider of one registry object. Owned by that object and used only under the
// registry's objects lock. Shapes are scaled by the current pose's scale in the collider's
// frame; rotation and position take a ray or point from the world into that frame.
class Collider {
public:
    explicit Collider(const glm::vec3& centre) : centre_(centre) {}
    virtual ~Collider() = default;
    Collider(const Collider&) = delete;
    Collider& operator=(const Collider&) = delete;

    virtual void updatePose(const TrsTransform& pose);
    // Moves the collider back by velocity × seconds until rewindTo0; a second rewind starts
    // again from the pose in force before the first one.
    virtual void rewind(const glm::vec3& velocity, float seconds);
    virtual void rewindTo0();
    // Keeps the world ray in the collider's (unscaled) frame for the tests below.
    virtual void updateRay(const Ray& worldRay);
    // Cheap test of the latest ray; intersectRay then gives the hit distance.
    virtual bool mayIntersectRay() = 0;
    virtual bool intersectRay(float& hitDistance) = 0;
    virtual void closestPointToPointColSpace(const glm::vec3& point, glm::vec3& closest) const = 0;
    virtual void closestPointToPointWorldSpace(const glm::vec3& point, glm::vec3& closest) const;
    // A on the shape and B on the ray (origin, direction), nearest to each other; both equal
    // the hit point when the ray hits. False when the pair lies behind the ray's origin.
    virtual bool closestPointToRayWorldSpace(const glm::vec3& origin, const glm::vec3& direction, glm::vec3& onCollider,
                                             glm::vec3& onRay);

    const TrsTransform& pose() const { return pose_; }
    const Ray& localRay() const { return localRay_; }
    float meanScale() const { return meanScale_; }
    const glm::vec3& centre() const { return centre_; }
    bool rewound() const { return rewound_; }

protected:
    TrsTransform rememberedPose_;
    bool rewound_ = false;
    float meanScale_ = 1.f;
    glm::vec3 centre_;
    TrsTransform pose_;
    Ray localRay_;
};

// Builds the collider the description's type names; throws "Encountered an unsupported
// collider type: <type>" or a mesh check's message. The collider still needs its pose.
std::unique_ptr<Collider> makeCollider(const Veyr_ObjectCollider& description);

} // namespace Veyr
