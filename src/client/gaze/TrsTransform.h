// Position, rotation and scale of a gazable object, a camera or a collider, and the quaternion
// arithmetic the gaze cast applies to them.
#pragma once

#include "VeyrClient.h"

#include <glm/glm.hpp>

namespace Veyr {

// Rotation stored as the application passes it: vector part x, y, z and scalar part w. It is
// not normalised on the way in; the formulas below are the ones every caller relies on.
struct Quaternion {
    float x = 0.f;
    float y = 0.f;
    float z = 0.f;
    float w = 1.f;
};

struct TrsTransform {
    glm::vec3 position{0.f};
    Quaternion rotation;
    glm::vec3 scale{1.f};
};

inline glm::vec3 toGlm(const Veyr_Vec3& v) { return {v.x, v.y, v.z}; }
inline Quaternion toQuaternion(const Veyr_Quaternion& q) { return {q.x, q.y, q.z, q.w}; }

// The pose part of an application pose; its velocity travels separately.
inline TrsTransform toTrsTransform(const Veyr_ObjectPose& pose)
{
    return {toGlm(pose.position), toQuaternion(pose.rotation), toGlm(pose.scale)};
}

// v + 2w (u × v) + 2 u × (u × v), u the vector part: a rotation when q has unit length.
inline glm::vec3 rotate(const Quaternion& q, const glm::vec3& v)
{
    const glm::vec3 u(q.x, q.y, q.z);
    const glm::vec3 uv = glm::cross(u, v);
    const glm::vec3 uuv = glm::cross(u, uv);
    return v + (uv * q.w + uuv) * 2.f;
}

// (−x, −y, −z, w) / |q|²: the inverse rotation, also for a quaternion of any length.
inline Quaternion inverse(const Quaternion& q)
{
    const float norm2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    return {-q.x / norm2, -q.y / norm2, -q.z / norm2, q.w / norm2};
}

} // namespace Veyr
