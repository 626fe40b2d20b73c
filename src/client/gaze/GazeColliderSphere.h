// Sphere collider of a gazable object, scaled by the mean of the pose's scale.
#pragma once

#include "client/gaze/GazeCollider.h"

namespace Veyr {

class SphereCollider final : public Collider {
public:
    SphereCollider(const glm::vec3& centre, float radius) : Collider(centre), radius_(radius) {}

    bool mayIntersectRay() override;
    bool intersectRay(float& hitDistance) override;
    void closestPointToPointColSpace(const glm::vec3& point, glm::vec3& closest) const override;

    float radius() const { return radius_; }

private:
    float radius_;
    bool hit_ = false;
    float hitDistance_ = 0.f;
};

} // namespace Veyr
