// The decision stages of the gaze cast (spatial, velocity, depth, final), and the plain
// ray-cast variant.
#include "client/gaze/ObjectRegistry.h"

#include <cmath>
#include <limits>

namespace Veyr {

namespace {

// Thins out the scores that updateAllScores left in the objects and stores the chosen id in
// lastResult_. Each filter marks the scores it rejects and passes the number of survivors to
// finalizeFilter, which settles the cast when none or one is left and otherwise lets the caller go
// on to another stage. The spatial filter writes every mark afresh, while the velocity and depth
// filters only add marks, so it has to run before them. The ray-cast variant uses no scores and
// leaves lastResult_ alone.
constexpr float kTanVelocityAngle = 0.06992681f; // tan 4°
constexpr float kFinalAngle = 0.0034906587f;     // 0.2°
constexpr float kRatio = 1.5f;

} // namespace

bool ObjectRegistry::finalizeFilter(size_t count, int32_t id)
{
    if (count == 0) {
        lastResult_ = -1;
        return true;
    }
    // Scores are counted, not objects: one object scored through two cameras counts as 2 and is
    // not settled here.
    if (count == 1) {
        lastResult_ = id;
        return true;
    }
    return false;
}

bool ObjectRegistry::gazeSpatialFilter(ObjectMap& objects)
{
    size_t count = 0;
    int32_t id = -1;
    for (auto& entry : objects) {
        // The object chosen last time keeps it with twice the tolerance.
        const float c = entry.first == lastResult_ ? 2.f : 1.f;
        for (Score& score : entry.second.scores) {
            // At 5 units with a 1° tolerance and no allowance the reach is 0.087 + 0.017 = 0.105.
            // A separation of 0.15 is too far for a new object but within the doubled 0.209 of the
            // previous one.
            const float reach = c * (score.toleranceRadius + score.minimumRadius + score.velocityAllowance);
            // Written so that a NaN separation counts as too far rather than as a match.
            score.filtered = !(score.separation < reach);
            if (!score.filtered) {
                ++count;
                // Holds the last survivor seen, which is meaningful only for a count of 1, the one
                // case where finalizeFilter uses it.
                id = entry.first;
            }
        }
    }
    return finalizeFilter(count, id);
}

bool ObjectRegistry::gazeVelocityFilter(ObjectMap& objects)
{
    float best = std::numeric_limits<float>::max();
    for (auto& entry : objects) {
        const float c = entry.first == lastResult_ ? 2.f : 1.f;
        for (Score& score : entry.second.scores) {
            // The halved error is written back into the score, so a second run on the same scores
            // would favour the previous object twice.
            score.velocityError /= c;
            if (!score.filtered && score.velocityValid && score.velocityError < best)
                best = score.velocityError;
        }
    }
    size_t count = 0;
    int32_t id = -1;
    for (auto& entry : objects) {
        for (Score& score : entry.second.scores) {
            if (score.filtered || !score.velocityValid)
                continue;
            // A score must miss both limits to be rejected. With a best of 0.4, an error of 0.7
            // exceeds 0.6; at 5 units it also exceeds 0.35 and goes, at 12 units it is under 0.84
            // and stays.
            if (score.velocityError > kRatio * best && score.velocityError > score.distance * kTanVelocityAngle) {
                score.filtered = true;
            } else {
                ++count;
                id = entry.first;
            }
        }
    }
    return finalizeFilter(count, id);
}

bool ObjectRegistry::gazeDepthFilter(ObjectMap& objects)
{
    float best = std::numeric_limits<float>::max();
    for (auto& entry : objects) {
        const float c = entry.first == lastResult_ ? 2.f : 1.f;
        for (Score& score : entry.second.scores) {
            score.depthError /= c;
            if (!score.filtered && score.depthError < best)
                best = score.depthError;
        }
    }
    size_t count = 0;
    int32_t id = -1;
    for (auto& entry : objects) {
        for (Score& score : entry.second.scores) {
            if (score.filtered)
                continue;
            // With a best of 0.5, an error of 1 exceeds 0.75: it is rejected at 1 unit, where the
            // tolerance is 0.4, and kept at 5 units, where it is 2.
            if (score.depthError > kRatio * best && score.depthError > score.depthTolerance) {
                score.filtered = true;
            } else {
                ++count;
                id = entry.first;
            }
        }
    }
    return finalizeFilter(count, id);
}

void ObjectRegistry::makeFinalDecision(ObjectMap& objects)
{
    // Among the scores the gaze points at almost exactly, the nearest wins; failing those,
    // the one the gaze points at most closely.
    const Score* nearest = nullptr;
    int32_t nearestId = -1;
    const Score* straightest = nullptr;
    int32_t straightestId = -1;
    for (auto& entry : objects) {
        for (const Score& score : entry.second.scores) {
            // The strict comparison leaves a tie with the lower id, since the map is walked in
            // ascending order.
            if (score.angle < kFinalAngle && (!nearest || score.distance < nearest->distance)) {
                nearest = &score;
                nearestId = entry.first;
            }
            if (!straightest || score.angle < straightest->angle) {
                straightest = &score;
                straightestId = entry.first;
            }
        }
    }
    // Without a single score neither pointer is set and lastResult_ keeps its value.
    if (nearest)
        lastResult_ = nearestId;
    else if (straightest)
        lastResult_ = straightestId;
}

void ObjectRegistry::showBestVelocityMatch(ObjectMap& objects)
{
    const Score* best = nullptr;
    int32_t bestId = -1;
    for (auto& entry : objects) {
        for (const Score& score : entry.second.scores) {
            if (!best || score.velocityError < best->velocityError) {
                best = &score;
                bestId = entry.first;
            }
        }
    }
    if (best)
        lastResult_ = bestId;
}

int32_t ObjectRegistry::findGazedObjectViaRaycast(const glm::vec3& origin, const glm::vec3& direction, float depth)
{
    auto cameras = cameras_.lock();
    auto objects = objects_.lock();
    int32_t result = -1;
    if (!isUsableGazeRay(origin, direction))
        return result;
    const glm::vec3 unitDirection = direction / glm::length(direction);
    float best = std::numeric_limits<float>::max();
    for (auto& cameraEntry : *cameras) {
        const Camera& camera = cameraEntry.second;
        const TrsTransform cameraPose = camera.getPose();
        const Ray worldRay{cameraPose.position + rotate(cameraPose.rotation, origin),
                           rotate(cameraPose.rotation, unitDirection)};
        for (auto& objectEntry : *objects) {
            Object& object = objectEntry.second;
            if ((object.group & camera.groupMask) == 0 || object.colliders.empty())
                continue;
            bool hit = false;
            float nearest = 0.f;
            for (auto& collider : object.colliders) {
                // The tests below take no ray of their own, so the collider must be given this one
                // first. The colliders are shared with the other cast, which is why the objects
                // lock is held throughout.
                collider->updateRay(worldRay);
                float t = 0.f;
                if (collider->mayIntersectRay() && collider->intersectRay(t) && (!hit || t < nearest)) {
                    hit = true;
                    nearest = t;
                }
            }
            // The hit closest to the gaze depth wins, not the one in front: for a depth of 3, a
            // hit at 2.5 beats one at 4, and also one at 1.
            if (hit && std::fabs(depth - nearest) < best) {
                best = std::fabs(depth - nearest);
                result = objectEntry.first;
            }
        }
    }
    return result;
}

} // namespace Veyr
