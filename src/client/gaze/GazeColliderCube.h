// Box collider of a gazable object: an axis-aligned box in the collider's frame.
#pragma once

#include "client/gaze/GazeCollider.h"

namespace Veyr {

class CubeCollider final : public Collider {
public:
    // size holds the full edge lengths.
    CubeCollider(const glm::vec3& centre, const glm::vec3& size) : Collider(centre), box_{centre, size * 0.5f} {}

    bool mayIntersectRay() override;
    bool intersectRay(float& hitDistance) override;
    void closestPointToPointColSpace(const glm::vec3& point, glm::vec3& closest) const override;

    const BoundingBox& box() const { return box_; }

private:
    BoundingBox box_;
    bool hit_ = false;
    float hitDistance_ = 0.f;
};

} // namespace Veyr
