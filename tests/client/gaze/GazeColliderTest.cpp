// Box, sphere and mesh colliders: ray hits, misses and grazes with their distances, closest
// points, rewinding, and the mesh checks on the application's arrays.
#include "client/gaze/GazeColliderCube.h"
#include "client/gaze/GazeColliderMesh.h"
#include "client/gaze/GazeColliderSphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Veyr;

namespace {

// Drives the three collider shapes through one shared ray table, then tests what the table can't
// express: nearest points, rewinding, bounding boxes, mesh validation and the factory. For each
// row a collider gets its pose, then its ray, then the quick test, and the exact test runs only if
// the quick one passes. The same row is then asked again in world space, so the two routes to an
// answer check each other. Mesh descriptions only point at vertex and index arrays, which the
// tests keep alive beside the collider.
const float kHalfSqrt2 = std::sqrt(0.5f);
// A quaternion holds the sine and cosine of half the angle, and for 45° both are sqrt(0.5).
const Quaternion kQuarterTurnY{0.f, kHalfSqrt2, 0.f, kHalfSqrt2}; // +90° about y: (0, 0, 5) → (5, 0, 0)
const Quaternion kHalfTurnX{1.f, 0.f, 0.f, 0.f};                  // 180° about x: (0, 0, 5) → (0, 0, −5)

// The distance is in world units along the normalised direction. It is read only when hit is true,
// and hit only when quickHit is true, so rows that miss carry 0 as a filler.
struct RayCase {
    const char* name;
    TrsTransform pose;
    glm::vec3 origin;
    glm::vec3 direction;
    bool quickHit; // mayIntersectRay
    bool hit;      // intersectRay after a passing quick test
    float distance;
};

TrsTransform at(glm::vec3 position, Quaternion rotation = {}, glm::vec3 scale = glm::vec3(1.f))
{
    return {position, rotation, scale};
}

// One collider serves all rows, so each row sets both pose and ray again and nothing carries over
// from the row before.
void runRayTable(Collider& collider, const std::vector<RayCase>& cases)
{
    for (const RayCase& c : cases) {
        SCOPED_TRACE(c.name);
        collider.updatePose(c.pose);
        // The ray gets a unit direction, which makes the reported t a world distance.
        collider.updateRay({c.origin, glm::normalize(c.direction)});
        const bool quick = collider.mayIntersectRay();
        EXPECT_EQ(quick, c.quickHit);
        if (!quick)
            continue;
        // No row expects a negative distance, so a hit that forgets to write t fails the
        // comparison below.
        float t = -1.f;
        EXPECT_EQ(collider.intersectRay(t), c.hit);
        if (c.hit) {
            EXPECT_NEAR(t, c.distance, 1e-4f);
        }
        // The world-space answer agrees: a hit gives one point on both the shape and the ray.
        glm::vec3 a, b;
        if (c.hit) {
            // The direction goes in as the table gives it, not normalised, so the method has to
            // cope with other lengths. The expected point normalises it first.
            ASSERT_TRUE(collider.closestPointToRayWorldSpace(c.origin, c.direction, a, b));
            const glm::vec3 expected = c.origin + glm::normalize(c.direction) * c.distance;
            EXPECT_NEAR(glm::length(a - expected), 0.f, 1e-4f);
            // On a hit both outputs must be exactly the same point, with no tolerance.
            EXPECT_EQ(a, b);
        }
    }
}

} // namespace

TEST(GazeColliderTest, CubeRays)
{
    // Edge 2 box centred 5 in front of the collider's origin.
    CubeCollider cube(glm::vec3(0.f, 0.f, 5.f), glm::vec3(2.f));
    // Unscaled, the box spans 4 to 6 in z and −1 to 1 in x and y, so the near face is 4 away.
    // Scale (2, 1, 3) puts the centre at z = 15 with half-depth 3, hence 12, and widens x to ±2,
    // which is why x = 1.5 now hits. The half turn sends the centre to z = −5 and the move by 10
    // brings it back to 5, hence 4 again. A ray starting inside the box fails the quick test.
    runRayTable(cube, {
        {"straight at the near face", at({0, 0, 0}), {0, 0, 0}, {0, 0, 1}, true, true, 4.f},
        {"oblique through the side face", at({0, 0, 0}), {-3, 0, 5}, {1, 0, 0}, true, true, 2.f},
        {"misses above", at({0, 0, 0}), {0, 3, 0}, {0, 0, 1}, false, false, 0.f},
        {"grazes the face's border", at({0, 0, 0}), {1, 0, 0}, {0, 0, 1}, true, true, 4.f},
        {"grazes a corner", at({0, 0, 0}), {1, 1, 0}, {0, 0, 1}, true, true, 4.f},
        {"just past the border", at({0, 0, 0}), {1.001f, 0, 0}, {0, 0, 1}, false, false, 0.f},
        {"parallel to a face", at({0, 0, 0}), {0, 0, 0}, {1, 0, 0}, false, false, 0.f},
        {"points away", at({0, 0, 0}), {0, 0, 10}, {0, 0, 1}, false, false, 0.f},
        {"origin inside", at({0, 0, 0}), {0, 0, 5}, {0, 0, 1}, false, false, 0.f},
        {"pose moved back", at({0, 0, 10}), {0, 0, 0}, {0, 0, 1}, true, true, 14.f},
        {"scaled per axis", at({0, 0, 0}, {}, {2, 1, 3}), {1.5f, 0, 0}, {0, 0, 1}, true, true, 12.f},
        {"unscaled misses there", at({0, 0, 0}), {1.5f, 0, 0}, {0, 0, 1}, false, false, 0.f},
        {"rotated to +x", at({0, 0, 0}, kQuarterTurnY), {0, 0, 0}, {1, 0, 0}, true, true, 4.f},
        {"rotated away from +z", at({0, 0, 0}, kQuarterTurnY), {0, 0, 0}, {0, 0, 1}, false, false, 0.f},
        {"parent pose turned and moved", at({0, 0, 10}, kHalfTurnX), {0, 0, 0}, {0, 0, 1}, true, true, 4.f},
    });
}

TEST(GazeColliderTest, SphereRays)
{
    SphereCollider sphere(glm::vec3(0.f, 0.f, 5.f), 1.f);
    // For the chord at x = 0.6 the half-length is sqrt(1 − 0.36) = 0.8, so the hit is at 5 − 0.8 =
    // 4.2. Scale (1, 2, 3) has the mean 2, which applies to centre and radius alike: 10 − 2 = 8.
    // The box differs here, as it scales each axis by its own factor.
    runRayTable(sphere, {
        {"straight at it", at({0, 0, 0}), {0, 0, 0}, {0, 0, 1}, true, true, 4.f},
        {"off-centre chord", at({0, 0, 0}), {0.6f, 0, 0}, {0, 0, 1}, true, true, 4.2f},
        {"tangent graze", at({0, 0, 0}), {1, 0, 0}, {0, 0, 1}, true, true, 5.f},
        {"misses", at({0, 0, 0}), {1.5f, 0, 0}, {0, 0, 1}, false, false, 0.f},
        {"behind the origin", at({0, 0, 0}), {0, 0, 10}, {0, 0, 1}, false, false, 0.f},
        {"origin inside", at({0, 0, 0}), {0, 0, 5}, {0, 0, 1}, false, false, 0.f},
        {"scale 2 doubles centre and radius", at({0, 0, 0}, {}, {2, 2, 2}), {0, 0, 0}, {0, 0, 1}, true, true, 8.f},
        {"uneven scale uses the mean", at({0, 0, 0}, {}, {1, 2, 3}), {0, 0, 0}, {0, 0, 1}, true, true, 8.f},
        {"rotated to +x", at({0, 0, 0}, kQuarterTurnY), {0, 0, 0}, {1, 0, 0}, true, true, 4.f},
        {"parent pose turned and moved", at({0, 0, 10}, kHalfTurnX), {0, 0, 0}, {0, 0, 1}, true, true, 4.f},
    });
}

namespace {

// The result points into the caller's vectors, so they must outlive it and must not be resized
// meanwhile. The triangle count is taken as given and not derived, which lets tests pass counts
// that don't fit the arrays. The default box has zero half-extents, which asks the collider to
// compute one.
Veyr_ColliderMesh meshOf(const std::vector<Veyr_Vec3>& vertices, const std::vector<int32_t>* indices,
                         uint32_t triangles, Veyr_BoundingBox box = {})
{
    Veyr_ColliderMesh mesh{};
    mesh.vertices = vertices.data();
    mesh.vertexCount = static_cast<uint32_t>(vertices.size());
    mesh.indices = indices ? indices->data() : nullptr;
    mesh.triangleCount = triangles;
    mesh.boundingBox = box;
    return mesh;
}

// One triangle in the plane z = 5 around the z axis.
const std::vector<Veyr_Vec3> kTriangle{{-1, -1, 5}, {1, -1, 5}, {0, 1, 5}};

} // namespace

TEST(GazeColliderTest, MeshRays)
{
    MeshCollider mesh(glm::vec3(0.f), meshOf(kTriangle, nullptr, 1));
    // The computed box also holds the mesh's origin, so it spans z from 0 to 5. Rays therefore
    // start at −1, outside it, since a start within the box would not pass the quick test; the
    // plane at 5 is then 6 away. At (0.9, 0.9) the ray is in the box, but the triangle is only
    // 0.05 wide to either side at that height. The ray from z = 10 shows that the back of a
    // triangle is hit too.
    runRayTable(mesh, {
        {"straight through", at({0, 0, 0}), {0, 0, -1}, {0, 0, 1}, true, true, 6.f},
        {"grazes an edge", at({0, 0, 0}), {0, -1, -1}, {0, 0, 1}, true, true, 6.f},
        {"through a corner", at({0, 0, 0}), {0, 1, -1}, {0, 0, 1}, true, true, 6.f},
        {"inside the box, beside the triangle", at({0, 0, 0}), {0.9f, 0.9f, -1}, {0, 0, 1}, true, false, 0.f},
        {"misses the box", at({0, 0, 0}), {3, 0, -1}, {0, 0, 1}, false, false, 0.f},
        {"from behind", at({0, 0, 0}), {0, 0, 10}, {0, 0, -1}, true, true, 5.f},
        {"scaled", at({0, 0, 0}, {}, {2, 2, 2}), {0, 0, -1}, {0, 0, 1}, true, true, 11.f},
        {"rotated to +x", at({0, 0, 0}, kQuarterTurnY), {-1, 0, 0}, {1, 0, 0}, true, true, 6.f},
    });

    // The collider's centre shifts the vertices before scaling: 2 × (1 + 5) = 12.
    MeshCollider shifted(glm::vec3(0.f, 0.f, 1.f), meshOf(kTriangle, nullptr, 1));
    runRayTable(shifted, {{"centre then scale", at({0, 0, 0}, {}, {2, 2, 2}), {0, 0, -1}, {0, 0, 1}, true, true, 13.f}});

    // An indexed quad: the second triangle answers where the first does not.
    const std::vector<Veyr_Vec3> quad{{-1, -1, 5}, {1, -1, 5}, {1, 1, 5}, {-1, 1, 5}};
    const std::vector<int32_t> indices{0, 1, 2, 0, 2, 3};
    MeshCollider indexed(glm::vec3(0.f), meshOf(quad, &indices, 2));
    // The first triangle covers the half of the quad where x ≥ y, so (−0.5, 0.5) lies only in the
    // second.
    runRayTable(indexed, {{"second triangle", at({0, 0, 0}), {-0.5f, 0.5f, -1}, {0, 0, 1}, true, true, 6.f}});
}

TEST(GazeColliderTest, MeshTriangleBehindTheOriginIsNoHit)
{
    // The library's ray-triangle test reports a negative distance for a triangle behind the
    // origin; with a box ahead of the origin that used to count as a hit.
    Veyr_BoundingBox box{{0, 0, 10}, {1, 1, 1}};
    MeshCollider mesh(glm::vec3(0.f), meshOf(kTriangle, nullptr, 1, box));
    mesh.updatePose({});
    // The ray starts at z = 8, one unit before the box, which spans 9 to 11, while the triangle at
    // z = 5 lies 3 behind. The quick test must pass here, or the exact test would not be
    // exercised.
    mesh.updateRay({{0, 0, 8}, {0, 0, 1}});
    ASSERT_TRUE(mesh.mayIntersectRay());
    float t = 0.f;
    EXPECT_FALSE(mesh.intersectRay(t));
}

TEST(GazeColliderTest, NearestPairWhenTheRayMisses)
{
    CubeCollider cube(glm::vec3(0.f, 0.f, 5.f), glm::vec3(2.f));
    cube.updatePose({});
    glm::vec3 a, b;
    // The ray runs 2 above the box's top, so every z from 4 to 6 is equally near; the expected
    // pair is the one met first along the ray.
    ASSERT_TRUE(cube.closestPointToRayWorldSpace({0, 3, 0}, {0, 0, 2}, a, b));
    EXPECT_NEAR(glm::length(a - glm::vec3(0, 1, 4)), 0.f, 1e-5f);
    EXPECT_NEAR(glm::length(b - glm::vec3(0, 3, 4)), 0.f, 1e-5f);
    // A box behind the ray is no answer.
    EXPECT_FALSE(cube.closestPointToRayWorldSpace({0, 0, 10}, {0, 0, 1}, a, b));

    // From inside a sphere the quick test does not pass; the projections still find the surface.
    SphereCollider sphere(glm::vec3(0.f, 0.f, 5.f), 1.f);
    sphere.updatePose({});
    // The start is about 0.71 from the centre, inside the radius of 1. The checks below ask only
    // for a point on the surface and one further along the ray, not for exact coordinates.
    ASSERT_TRUE(sphere.closestPointToRayWorldSpace({0, 0.5f, 5.5f}, {0, 0, 1}, a, b));
    EXPECT_NEAR(glm::length(a - glm::vec3(0, 0, 5)), 1.f, 1e-5f);
    EXPECT_GT(b.z, 5.5f);

    // A mesh whose computed box holds the ray's origin is answered by the projections too.
    MeshCollider mesh(glm::vec3(0.f), meshOf(kTriangle, nullptr, 1));
    mesh.updatePose({});
    ASSERT_TRUE(mesh.closestPointToRayWorldSpace({0, 0, 0}, {0, 0, 1}, a, b));
    EXPECT_NEAR(glm::length(a - glm::vec3(0, 0, 5)), 0.f, 1e-5f);
    EXPECT_NEAR(glm::length(a - b), 0.f, 1e-5f);
}

TEST(GazeColliderTest, ClosestPointOnTriangleByRegion)
{
    // A right triangle in the plane z = 0 with legs of 2. Each region of the plane around it has
    // one row, as each is a separate case for the nearest point. For (2, 2) the nearest point on
    // the slanted edge x + y = 2 is (1, 1), and a height above the plane does not change the
    // answer.
    const glm::vec3 a(0, 0, 0), b(2, 0, 0), c(0, 2, 0);
    struct Case {
        const char* name;
        glm::vec3 p;
        glm::vec3 expected;
    } cases[] = {
        {"vertex a", {-1, -1, 1}, a},
        {"vertex b", {3, -1, 0}, b},
        {"vertex c", {-1, 3, 0}, c},
        {"edge ab", {1, -1, 2}, {1, 0, 0}},
        {"edge ac", {-1, 1, 0}, {0, 1, 0}},
        {"edge bc", {2, 2, 0}, {1, 1, 0}},
        {"face", {0.5f, 0.5f, 3}, {0.5f, 0.5f, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_NEAR(glm::length(closestPointOnTriangle(k.p, a, b, c) - k.expected), 0.f, 1e-6f);
    }
}

TEST(GazeColliderTest, ClosestPointInTheWorld)
{
    CubeCollider cube(glm::vec3(0.f, 0.f, 5.f), glm::vec3(2.f));
    cube.updatePose(at({0, 0, 0}, kQuarterTurnY)); // box now centred at (5, 0, 0)
    glm::vec3 out;
    // The turned box spans 4 to 6 in x, so x = 10 is clamped to 6 while y = 0.5, already within
    // the box, stays.
    cube.closestPointToPointWorldSpace({10, 0.5f, 0}, out);
    EXPECT_NEAR(glm::length(out - glm::vec3(6, 0.5f, 0)), 0.f, 1e-5f);

    SphereCollider sphere(glm::vec3(0.f, 0.f, 5.f), 1.f);
    sphere.updatePose({});
    sphere.closestPointToPointColSpace({0, 0, 5.5f}, out); // from inside: the surface beyond
    EXPECT_NEAR(glm::length(out - glm::vec3(0, 0, 6)), 0.f, 1e-6f);
}

TEST(GazeColliderTest, RewindMovesOnceAndRestores)
{
    SphereCollider sphere(glm::vec3(0.f), 1.f);
    sphere.updatePose(at({1, 2, 3}));
    sphere.rewindTo0(); // nothing in force: no change
    EXPECT_EQ(sphere.pose().position, glm::vec3(1, 2, 3));
    // Moves back along the velocity: 1 − 10 × 0.05 = 0.5. If the second call started from the
    // moved pose, x would be 0.
    sphere.rewind({10, 0, 0}, 0.05f);
    sphere.rewind({10, 0, 0}, 0.05f); // from the pose before the first rewind, not twice
    EXPECT_NEAR(sphere.pose().position.x, 0.5f, 1e-6f);
    EXPECT_TRUE(sphere.rewound());
    sphere.rewindTo0();
    EXPECT_EQ(sphere.pose().position, glm::vec3(1, 2, 3));
    EXPECT_FALSE(sphere.rewound());
}

TEST(GazeColliderTest, MeshBoundingBox)
{
    // Computed from the vertices, always holding the mesh's origin, then moved by the centre.
    const std::vector<Veyr_Vec3> farAway{{5, 1, 1}, {6, 1, 1}, {5, 2, 1}};
    // With the origin included the vertices span (0, 0, 0) to (6, 2, 1), so the centre is (3, 1,
    // 0.5) and the collider's centre shifts it to x = 4. Half-extents are not affected by the
    // shift.
    MeshCollider computed(glm::vec3(1.f, 0.f, 0.f), meshOf(farAway, nullptr, 1));
    EXPECT_EQ(computed.box().centre, glm::vec3(4.f, 1.f, 0.5f));
    EXPECT_EQ(computed.box().halfExtents, glm::vec3(3.f, 1.f, 0.5f));

    // The record's box is used when no half-extent is zero; one zero asks for a computed box.
    MeshCollider given(glm::vec3(1.f, 0.f, 0.f), meshOf(farAway, nullptr, 1, {{0, 0, 7}, {1, 2, 3}}));
    EXPECT_EQ(given.box().centre, glm::vec3(1.f, 0.f, 7.f));
    EXPECT_EQ(given.box().halfExtents, glm::vec3(1.f, 2.f, 3.f));
    // The zero in y discards the whole given box, not just that axis, so the half-extents equal
    // the computed ones above.
    MeshCollider flat(glm::vec3(0.f), meshOf(farAway, nullptr, 1, {{0, 0, 7}, {1, 0, 3}}));
    EXPECT_EQ(flat.box().halfExtents, glm::vec3(3.f, 1.f, 0.5f));
}

TEST(GazeColliderTest, MeshChecks)
{
    // All vertices coincide, and the mesh is still accepted: these checks look at counts, pointers
    // and indices, not at the triangles' area.
    const std::vector<Veyr_Vec3> six(6, Veyr_Vec3{0, 0, 0});
    const std::vector<Veyr_Vec3> five(5, Veyr_Vec3{0, 0, 0});
    // With three vertices the valid indices are 0 to 2, so 3 is the first one outside.
    const std::vector<int32_t> outside{0, 1, 3};
    const std::vector<int32_t> negative{0, -1, 2};
    // Each broken mesh differs from a good one in a single field, so only the check under test can
    // refuse it.
    Veyr_ColliderMesh noVertices = meshOf(kTriangle, nullptr, 1);
    noVertices.vertices = nullptr;
    Veyr_ColliderMesh zeroVertices = meshOf(kTriangle, nullptr, 1);
    zeroVertices.vertexCount = 0;

    struct Case {
        const char* name;
        Veyr_ColliderMesh mesh;
        const char* error; // null: accepted
    } cases[] = {
        {"no triangles", meshOf(kTriangle, nullptr, 0), "Mesh triangle count should be strictly positive."},
        {"no vertices", zeroVertices, "Mesh vertex count should be strictly positive."},
        {"null vertices", noVertices, "Mesh vertex data shouldn't be null."},
        {"2 unindexed triangles, 6 vertices", meshOf(six, nullptr, 2), nullptr},
        {"2 unindexed triangles, 5 vertices", meshOf(five, nullptr, 2), "Mesh has more triangle than vertices."},
        {"index equal to the vertex count", meshOf(kTriangle, &outside, 1),
         "Mesh has indicies outside of the provided vertex buffer"},
        {"negative index", meshOf(kTriangle, &negative, 1), "Mesh has indicies outside of the provided vertex buffer"},
        // Three times these counts wraps in 32 bits (to 2 and to 4294967293); the unindexed
        // triangles would then read far past the application's three vertices.
        {"triangle count wrapping to 2", meshOf(kTriangle, nullptr, 0x55555556u), "Mesh has more triangle than vertices."},
        {"largest triangle count", meshOf(kTriangle, nullptr, 0xFFFFFFFFu), "Mesh has more triangle than vertices."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error) {
            EXPECT_NO_THROW(MeshCollider(glm::vec3(0.f), c.mesh));
            continue;
        }
        try {
            MeshCollider mesh(glm::vec3(0.f), c.mesh);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The text is compared whole, and the registry passes it on in its log line, so
            // rewording a message also affects the registry's tests.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(GazeColliderTest, FactoryPicksTheShape)
{
    Veyr_ObjectCollider description{};
    description.center = {0, 0, 5};
    description.type = Veyr_ColliderType_Sphere;
    description.shape.sphereRadius = 1.f;
    auto sphere = makeCollider(description);
    // The cast gives null for any other shape, so this checks the concrete class behind the base
    // pointer.
    EXPECT_NE(dynamic_cast<SphereCollider*>(sphere.get()), nullptr);

    // One value beyond the known types and one negative; the message must carry the number with
    // its sign.
    for (int32_t type : {3, -3}) {
        description.type = static_cast<Veyr_ColliderType>(type);
        try {
            makeCollider(description);
            ADD_FAILURE() << "accepted type " << type;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Encountered an unsupported collider type: " + std::to_string(type));
        }
    }
}
