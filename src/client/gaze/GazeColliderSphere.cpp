// Ray and point questions answered by a sphere collider.
#include "client/gaze/GazeColliderSphere.h"

#include <cmath>

namespace Veyr {

// Solves the ray against a sphere whose centre and radius are scaled by the mean scale, and keeps
// the result for intersectRay to hand back. Every path sets hit_, so an earlier ray's hit never
// lingers.
bool SphereCollider::mayIntersectRay()
{
    const glm::vec3 centre = meanScale_ * centre_;
    const float radius = meanScale_ * radius_;
    const glm::vec3& origin = localRay_.origin;
    // A gaze from inside the sphere is answered by the closest-point search instead.
    if (glm::length(origin - centre) <= radius) {
        hit_ = false;
        return false;
    }
    const glm::vec3 toCentre = centre - origin;
    const float along = glm::dot(toCentre, localRay_.direction);
    // Squared distance from the centre to the ray's line, by Pythagoras; this holds only for a
    // unit direction.
    const float miss2 = glm::dot(toCentre, toCentre) - along * along;
    if (miss2 > radius * radius) {
        hit_ = false;
        return false;
    }
    const float half = std::sqrt(radius * radius - miss2);
    // A centre 5 ahead with radius 1 gives 5 - 1 = 4; one 5 behind gives -5 + 1 = -4, which the
    // next test rejects.
    const float t = along > half + kColliderEpsilon ? along - half : along + half;
    hit_ = t > kColliderEpsilon;
    hitDistance_ = t;
    return hit_;
}

bool SphereCollider::intersectRay(float& hitDistance)
{
    hitDistance = hitDistance_;
    return hit_;
}

void SphereCollider::closestPointToPointColSpace(const glm::vec3& point, glm::vec3& closest) const
{
    const glm::vec3 centre = meanScale_ * centre_;
    const float radius = meanScale_ * radius_;
    const glm::vec3 offset = point - centre;
    closest = centre + offset / glm::length(offset) * radius;
}

} // namespace Veyr
