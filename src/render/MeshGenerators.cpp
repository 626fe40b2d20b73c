// The quad, cube, disc and icosphere generators.
#include "render/MeshGenerators.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace Veyr {

namespace {

// The position's w is set to 1, and the colour keeps Vertex's default, opaque white.
Vertex makeVertex(float x, float y, float z, float u, float v)
{
    Vertex vertex;
    vertex.pos = glm::vec4(x, y, z, 1.f);
    vertex.tex = glm::vec2(u, v);
    return vertex;
}

// Three indices into the point list that generateSphere builds, in winding order.
struct Triangle {
    int a, b, c;
};

} // namespace

MeshData generateXYRect(Rect<float> p, float z, Rect<float> t)
{
    MeshData mesh;
    mesh.vertices = {makeVertex(p.x0, p.y0, z, t.x0, t.y1), makeVertex(p.x0, p.y1, z, t.x0, t.y0),
                     makeVertex(p.x1, p.y1, z, t.x1, t.y0), makeVertex(p.x1, p.y0, z, t.x1, t.y1)};
    // Both triangles run clockwise with x to the right and y up, and share the diagonal from
    // corner 0 to corner 2.
    mesh.indices = {0, 1, 2, 2, 3, 0};
    return mesh;
}

MeshData generateCube()
{
    MeshData mesh;
    // Vertex 1 repeats vertex 0's texture coordinate: the sky-box shader samples by position,
    // so no draw of ours reads these coordinates.
    mesh.vertices = {makeVertex(-1, -1, 1, 0, 1),  makeVertex(-1, 1, 1, 0, 1),  makeVertex(1, 1, 1, 1, 0),
                     makeVertex(1, -1, 1, 1, 1),   makeVertex(-1, -1, -1, 0, 1), makeVertex(-1, 1, -1, 0, 1),
                     makeVertex(1, 1, -1, 1, 0),   makeVertex(1, -1, -1, 1, 1)};
    // Two triangles a face, in the order z = 1, z = -1, y = -1, y = 1, x = -1, x = 1. The faces
    // share the eight corners, so a corner cannot hold a different texture coordinate for each
    // face.
    mesh.indices = {0, 1, 2, 2, 3, 0, 5, 4, 7, 7, 6, 5, 4, 0, 3, 3, 7, 4,
                    1, 5, 6, 6, 2, 1, 4, 5, 1, 1, 0, 4, 3, 2, 6, 6, 7, 3};
    return mesh;
}

MeshData generateCircle()
{
    constexpr int kRim = 32;
    MeshData mesh;
    mesh.vertices.reserve(kRim);
    for (int k = 0; k < kRim; ++k) {
        // The factor 0.03125 is 1/32 and must change together with kRim, or the rim no longer
        // closes evenly. Vertex 8 lands at a quarter turn: 8 × 6.28318548 / 32 is about 1.5708.
        const float angle = (static_cast<float>(k) * 6.28318548f) * 0.03125f;
        const float c = std::cos(angle);
        const float s = std::sin(angle);
        mesh.vertices.push_back(makeVertex(c, s, 1.f, c, s));
    }
    // A fan from the rim vertex at angle 0, so no centre vertex is needed.
    mesh.indices.reserve(3 * (kRim - 2));
    // Runs from {1, 0, 2} to {30, 0, 31}, 30 triangles in all. Naming k before 0 makes each one
    // clockwise seen from positive z.
    for (int k = 1; k < kRim - 1; ++k)
        mesh.indices.insert(mesh.indices.end(), {k, 0, k + 1});
    return mesh;
}

MeshData generateSphere(float radius, int levels, bool keepOrder)
{
    // The golden ratio, which makes all edges between the twelve points below equally long (2).
    const float phi = 1.61803401f;
    std::vector<glm::vec3> points = {{-1, phi, 0}, {1, phi, 0}, {-1, -phi, 0}, {1, -phi, 0},
                                     {0, -1, phi}, {0, 1, phi}, {0, -1, -phi}, {0, 1, -phi},
                                     {phi, 0, -1}, {phi, 0, 1}, {-phi, 0, -1}, {-phi, 0, 1}};
    // Counter-clockwise seen from outside; the subdivision keeps this winding, and the final loop
    // reverses it unless keepOrder is set.
    std::vector<Triangle> triangles = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                       {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                       {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                       {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};

    // Each level turns one triangle into four: 20, 80, 320 triangles over 12, 42, 162 points. The
    // midpoint map starts afresh each time because the previous level's edges have all been split.
    for (int level = 0; level < levels; ++level) {
        // Neighbouring triangles share each edge's midpoint; the key ignores the edge's direction.
        std::unordered_map<uint64_t, int> midpoints;
        // Two triangles meet at every edge, so there are 3/2 as many edges as triangles: 30 for
        // the first 20.
        midpoints.reserve(triangles.size() * 3 / 2);
        auto midpoint = [&](int i, int j) {
            // The smaller index fills the upper 32 bits and the larger the lower, so (11, 5) and
            // (5, 11) both give 5 × 2^32 + 11.
            const uint64_t key = (static_cast<uint64_t>(std::min(i, j)) << 32) + static_cast<uint64_t>(std::max(i, j));
            const auto found = midpoints.find(key);
            if (found != midpoints.end())
                return found->second;
            // Left on the flat face: projecting happens once, after the last level.
            points.push_back((points[i] + points[j]) * 0.5f);
            const int index = static_cast<int>(points.size() - 1);
            midpoints.emplace(key, index);
            return index;
        };
        std::vector<Triangle> finer;
        finer.reserve(triangles.size() * 4);
        for (const Triangle& t : triangles) {
            const int a = midpoint(t.a, t.b);
            const int b = midpoint(t.b, t.c);
            const int c = midpoint(t.c, t.a);
            // Three corner triangles and the middle one, each listed in the parent's direction so
            // that the winding survives. Points are only ever appended, so the parent's indices
            // stay valid.
            finer.insert(finer.end(), {{t.a, a, c}, {t.b, b, a}, {t.c, c, b}, {a, b, c}});
        }
        triangles.swap(finer);
    }

    MeshData mesh;
    mesh.vertices.reserve(points.size());
    for (const glm::vec3& p : points) {
        Vertex vertex;
        // Scaled to length 1, then to the radius. No point lies at the origin, since midpoints
        // stay on the icosahedron's faces, so the division is defined.
        vertex.pos = glm::vec4(p * (1.f / glm::length(p)) * radius, 1.f);
        mesh.vertices.push_back(vertex);
    }
    mesh.indices.reserve(triangles.size() * 3);
    for (const Triangle& t : triangles) {
        if (keepOrder)
            mesh.indices.insert(mesh.indices.end(), {t.a, t.b, t.c});
        else
            mesh.indices.insert(mesh.indices.end(), {t.a, t.c, t.b});
    }
    return mesh;
}

} // namespace Veyr
