// Building a mesh collider from the application's arrays, and its ray and point questions.
#define GLM_ENABLE_EXPERIMENTAL
#include "client/gaze/GazeColliderMesh.h"

#include "common/ThrowStream.h"

#include <glm/gtx/intersect.hpp>

namespace Veyr {

// Copies the application's mesh into its own arrays, refusing bad input before anything is read
// from it, then settles a bounding box. Later questions use only these copies: the box cheaply
// rules out rays, the triangles give the hit distance, and the closest point comes from visiting
// every triangle. Vertices stay unscaled and relative to the collider's centre, so each question
// applies the current scale and centre itself.
MeshCollider::MeshCollider(const glm::vec3& centre, const Veyr_ColliderMesh& mesh) : Collider(centre)
{
    if (mesh.triangleCount == 0)
        Details::ThrowStream("Mesh triangle count should be strictly positive.");
    if (mesh.vertexCount == 0)
        Details::ThrowStream("Mesh vertex count should be strictly positive.");
    if (!mesh.vertices)
        Details::ThrowStream("Mesh vertex data shouldn't be null.");
    // In 64 bits: three times a 32-bit count can wrap in 32, and a wrapped count would let the
    // unindexed triangles below reach past the application's vertex array.
    const uint64_t cornerCount = uint64_t{3} * mesh.triangleCount;
    // For example, 1431655766 triangles need 4294967298 corners, which would wrap to 2 in 32 bits
    // and pass. Indexed meshes skip this test because their triangles may share vertices.
    if (!mesh.indices && cornerCount > mesh.vertexCount)
        Details::ThrowStream("Mesh has more triangle than vertices.");

    vertices_.reserve(mesh.vertexCount);
    for (uint32_t i = 0; i < mesh.vertexCount; ++i)
        vertices_.push_back(toGlm(mesh.vertices[i]));

    triangles_.reserve(mesh.triangleCount);
    if (mesh.indices) {
        for (uint64_t i = 0; i < mesh.triangleCount; ++i) {
            Triangle triangle;
            for (uint64_t k = 0; k < 3; ++k) {
                const int32_t index = mesh.indices[3 * i + k];
                // Checked once here, so the later loops can index vertices_ without a test of
                // their own.
                if (index < 0 || static_cast<uint64_t>(index) >= mesh.vertexCount)
                    Details::ThrowStream("Mesh has indicies outside of the provided vertex buffer");
                triangle[k] = static_cast<uint32_t>(index);
            }
            triangles_.push_back(triangle);
        }
    } else {
        // Without indices, each run of three vertices is a triangle: triangle 2 uses vertices 6, 7
        // and 8.
        for (uint64_t i = 0; i < mesh.triangleCount; ++i)
            triangles_.push_back({static_cast<uint32_t>(3 * i), static_cast<uint32_t>(3 * i + 1),
                                  static_cast<uint32_t>(3 * i + 2)});
    }

    const glm::vec3 extents = toGlm(mesh.boundingBox.extents);
    // One zero extent is enough to have the box computed from the triangles. Given extents are
    // taken as half sizes.
    if (extents.x * extents.y * extents.z != 0.f) {
        box_ = {toGlm(mesh.boundingBox.center), extents};
    } else {
        // Both ends start at zero, so the box always holds the mesh's own origin.
        glm::vec3 low(0.f), high(0.f);
        for (const Triangle& triangle : triangles_) {
            for (uint32_t index : triangle) {
                low = glm::min(low, vertices_[index]);
                high = glm::max(high, vertices_[index]);
            }
        }
        box_ = {(high + low) * 0.5f, (high - low) * 0.5f};
    }
    // The box includes the centre while the vertices do not, which is why intersectRay and the
    // closest-point search bring the centre in separately.
    box_.centre += centre;
}

bool MeshCollider::mayIntersectRay()
{
    float ignored = 0.f;
    return boxRayHit(localRay_, pose_.scale * box_.centre, pose_.scale * box_.halfExtents, ignored);
}

bool MeshCollider::intersectRay(float& hitDistance)
{
    const glm::vec3& scale = pose_.scale;
    const bool unscaled = scale == glm::vec3(1.f);
    // Moving the ray by the scaled centre once saves adding the centre to every vertex.
    const glm::vec3 origin = localRay_.origin - scale * centre_;
    for (const Triangle& triangle : triangles_) {
        glm::vec3 a = vertices_[triangle[0]], b = vertices_[triangle[1]], c = vertices_[triangle[2]];
        if (!unscaled) {
            a *= scale;
            b *= scale;
            c *= scale;
        }
        glm::vec2 barycentric;
        float t = 0.f;
        // The library's test also reports triangles behind the origin; those are no hit.
        if (glm::intersectRayTriangle(origin, localRay_.direction, a, b, c, barycentric, t) && t >= 0.f) {
            hitDistance = t;
            return true;
        }
    }
    return false;
}

// Tests the corner and edge regions in turn, returning from the first that holds p; what remains
// projects inside the face. The d values are dot products of the edges ab and ac with the offsets
// from each corner to p.
glm::vec3 closestPointOnTriangle(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c)
{
    const glm::vec3 ab = b - a, ac = c - a, ap = p - a;
    const float d1 = glm::dot(ab, ap), d2 = glm::dot(ac, ap);
    if (d1 <= 0.f && d2 <= 0.f)
        return a;
    const glm::vec3 bp = p - b;
    const float d3 = glm::dot(ab, bp), d4 = glm::dot(ac, bp);
    if (d3 >= 0.f && d4 <= d3)
        return b;
    // Zero or less means p lies on or beyond the line through ab. With a (0,0), b (4,0), c (0,4)
    // and p (1,-1), d1 is 4, d3 is -12 and vc is -64, so the answer is a quarter of the way along
    // ab, at (1,0).
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.f && d1 >= 0.f && d3 <= 0.f)
        return a + ab * (d1 / (d1 - d3));
    const glm::vec3 cp = p - c;
    const float d5 = glm::dot(ab, cp), d6 = glm::dot(ac, cp);
    if (d6 >= 0.f && d5 <= d6)
        return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.f && d2 >= 0.f && d6 <= 0.f)
        return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0.f && d4 - d3 >= 0.f && d5 - d6 >= 0.f)
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    // The three values are now the corners' unnormalised weights, and dividing by their sum makes
    // them add up to one.
    const float k = 1.f / (va + vb + vc);
    return a + ab * (vb * k) + ac * (vc * k);
}

void MeshCollider::closestPointToPointColSpace(const glm::vec3& point, glm::vec3& closest) const
{
    const glm::vec3& scale = pose_.scale;
    closest = glm::vec3(0.f);
    float best = 0.f;
    bool first = true;
    for (const Triangle& triangle : triangles_) {
        // The corners are scaled before the search because an uneven scale can change which point
        // is nearest.
        const glm::vec3 candidate = closestPointOnTriangle(point, scale * (centre_ + vertices_[triangle[0]]),
                                                           scale * (centre_ + vertices_[triangle[1]]),
                                                           scale * (centre_ + vertices_[triangle[2]]));
        const glm::vec3 offset = candidate - point;
        // Squared distances order the candidates just as well and need no square root.
        const float distance2 = glm::dot(offset, offset);
        if (first || distance2 < best) {
            best = distance2;
            closest = candidate;
            first = false;
        }
    }
}

} // namespace Veyr
