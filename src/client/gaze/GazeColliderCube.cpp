// Ray and point questions answered by a box collider, scaled per axis by the pose's scale.
#include "client/gaze/GazeColliderCube.h"

namespace Veyr {

bool CubeCollider::mayIntersectRay()
{
    hit_ = boxRayHit(localRay_, pose_.scale * box_.centre, pose_.scale * box_.halfExtents, hitDistance_);
    return hit_;
}

bool CubeCollider::intersectRay(float& hitDistance)
{
    hitDistance = hitDistance_;
    return hit_;
}

void CubeCollider::closestPointToPointColSpace(const glm::vec3& point, glm::vec3& closest) const
{
    const glm::vec3 centre = pose_.scale * box_.centre;
    const glm::vec3 half = pose_.scale * box_.halfExtents;
    closest = centre + glm::clamp(point - centre, -half, half);
}

} // namespace Veyr
