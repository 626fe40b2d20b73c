// Triangle-mesh collider of a gazable object: its own copy of the application's vertices and
// triangles, with a bounding box for the quick test.
#pragma once

#include "client/gaze/GazeCollider.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Veyr {

// Nearest point of triangle (a, b, c) to p, by the triangle's Voronoi regions.
glm::vec3 closestPointOnTriangle(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c);

class MeshCollider final : public Collider {
public:
    // Vertex indices, checked against the vertex count when the mesh was built.
    using Triangle = std::array<uint32_t, 3>;

    // Copies the mesh out of the application's arrays; throws on a mesh it cannot trust
    // (zero counts, no vertices, too few vertices for unindexed triangles, indices out of range).
    MeshCollider(const glm::vec3& centre, const Veyr_ColliderMesh& mesh);

    bool mayIntersectRay() override;
    bool intersectRay(float& hitDistance) override;
    void closestPointToPointColSpace(const glm::vec3& point, glm::vec3& closest) const override;

    const BoundingBox& box() const { return box_; }
    const std::vector<Triangle>& triangles() const { return triangles_; }
    const std::vector<glm::vec3>& vertices() const { return vertices_; }

private:
    BoundingBox box_;
    std::vector<Triangle> triangles_;
    std::vector<glm::vec3> vertices_;
};

} // namespace Veyr
