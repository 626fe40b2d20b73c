// The stock meshes as the backend receives them, the null-mesh rules, and the log forms of
// rectangles and display records.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "common/SettledLog.h"
#include "render/HmdDisplayInfo.h"
#include "render/MeshGenerators.h"
#include "support/Thrown.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <typeinfo>

using namespace Veyr;
using VeyrTest::RecordingBackend;
using VeyrTest::RecordingMesh;

namespace {

// Checks the geometry of the stock meshes, both as a backend receives it and straight from the
// generators. The fixture's backend hands out RecordingMesh objects, and recorded() stores each
// mesh and returns it in that form, so a test can compare vertices and indices with fixed tables
// or with values it works out itself. Later tests cover sphere subdivision, what each create call
// does when the backend yields no mesh, and the text forms used for logging.
class BackendMeshesTest : public ::testing::Test {
protected:
    // Kept alive by the fixture, so that the reference outlives the statement.
    const RecordingMesh& recorded(std::shared_ptr<IMesh> mesh)
    {
        meshes_.push_back(std::move(mesh));
        return dynamic_cast<const RecordingMesh&>(*meshes_.back());
    }

    VeyrTest::SettledLog log_;
    AppLifecycleManager alm_{false};
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
    std::vector<std::shared_ptr<IMesh>> meshes_;
};

// The fatal size check protects the indexing below, but it returns only from this helper and does
// not stop the calling test.
void expectQuad(const RecordingMesh& mesh, const std::vector<glm::vec2>& positions, const std::vector<glm::vec2>& tex)
{
    ASSERT_EQ(mesh.vertices.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(glm::vec2(mesh.vertices[i].pos), positions[i]) << "vertex " << i;
        EXPECT_EQ(mesh.vertices[i].pos.z, 0.f);
        EXPECT_EQ(mesh.vertices[i].pos.w, 1.f);
        EXPECT_EQ(mesh.vertices[i].tex, tex[i]) << "vertex " << i;
        EXPECT_EQ(mesh.vertices[i].color, glm::vec4(1.f));
    }
    // Two triangles that share the diagonal from corner 0 to corner 2.
    EXPECT_EQ(mesh.indices, (std::vector<int>{0, 1, 2, 2, 3, 0}));
}

// Starts at the lower left and goes by upper left and upper right to lower right. The expected
// texture coordinates are listed in the same order.
const std::vector<glm::vec2> kClipCorners = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};

TEST_F(BackendMeshesTest, SquareAndRectangleCarryTheTextureRectanglesYUpsideDown)
{
    // The y axis is turned over: the corner at y = -1 samples texture y = 1, and the one at y = 1
    // samples y = 0.
    expectQuad(recorded(backend_->createSquareMesh()), kClipCorners, {{0, 1}, {0, 0}, {1, 0}, {1, 1}});
    // The third value of the rectangle is its right edge and not a width: x runs from 0.25 to 0.5,
    // where a width would have ended at 0.75.
    expectQuad(recorded(backend_->createRectangleMesh(Rect<float>{0.25f, 0.f, 0.5f, 1.f})), kClipCorners,
               {{0.25f, 1}, {0.25f, 0}, {0.5f, 0}, {0.5f, 1}});
}

TEST_F(BackendMeshesTest, FullViewCornersComeFromTheCamera)
{
    auto camera = backend_->createCamera(glm::perspective(1.2f, 1.5f, 0.1f, 10.f), {});
    camera->position = glm::vec3(1.f, 2.f, 3.f);
    // The view is refreshed after the position is set directly, so that the corners are computed
    // from the moved camera.
    camera->updateView();
    const RecordingMesh& mesh = recorded(backend_->createFullViewMesh(*camera, 0.5f, Rect<float>{0.f, 0.f, 1.f, 1.f}));
    ASSERT_EQ(mesh.vertices.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // The expected corner comes from the same camera call with the same depth of 0.5, which is
        // why exact equality can be asked for.
        const glm::vec3 expected = camera->ndcToWorld(glm::vec3(kClipCorners[i], 0.5f));
        EXPECT_EQ(mesh.vertices[i].pos, glm::vec4(expected, 1.f)) << "corner " << i;
    }
    EXPECT_EQ(mesh.vertices[0].tex, glm::vec2(0, 1));
    EXPECT_EQ(mesh.vertices[2].tex, glm::vec2(1, 0));
    EXPECT_EQ(mesh.indices, (std::vector<int>{0, 1, 2, 2, 3, 0}));
}

TEST_F(BackendMeshesTest, CubeIsTheFixedTable)
{
    // The flag changes none of the values checked here, so both settings are held to the same
    // table.
    for (const bool flag : {false, true}) {
        const RecordingMesh& mesh = recorded(backend_->createCubeMesh(flag));
        ASSERT_EQ(mesh.vertices.size(), 8u);
        EXPECT_EQ(mesh.vertices[1].pos, glm::vec4(-1, 1, 1, 1));
        // Vertex 1 repeats vertex 0's coordinate; the sky box samples by position.
        EXPECT_EQ(mesh.vertices[1].tex, glm::vec2(0, 1));
        EXPECT_EQ(mesh.vertices[6].pos, glm::vec4(1, 1, -1, 1));
        EXPECT_EQ(mesh.vertices[6].tex, glm::vec2(1, 0));
        EXPECT_EQ(mesh.indices, (std::vector<int>{0, 1, 2, 2, 3, 0, 5, 4, 7, 7, 6, 5, 4, 0, 3, 3, 7, 4,
                                                  1, 5, 6, 6, 2, 1, 4, 5, 1, 1, 0, 4, 3, 2, 6, 6, 7, 3}));
    }
}

TEST_F(BackendMeshesTest, DiscIsAFanFromTheRim)
{
    const RecordingMesh& mesh = recorded(backend_->createCircleMesh());
    // There is no centre vertex: 32 points lie on the rim, and a fan from vertex 0 needs 30
    // triangles, hence 90 indices.
    ASSERT_EQ(mesh.vertices.size(), 32u);
    ASSERT_EQ(mesh.indices.size(), 90u);
    EXPECT_EQ(mesh.vertices[0].pos, glm::vec4(1, 0, 1, 1));
    // Vertex 8 is a quarter of the way round the 32 points, so it sits at (0, 1) up to rounding.
    EXPECT_NEAR(mesh.vertices[8].pos.x, 0.f, 1e-6f);
    EXPECT_NEAR(mesh.vertices[8].pos.y, 1.f, 1e-6f);
    EXPECT_EQ(glm::vec2(mesh.vertices[8].pos), mesh.vertices[8].tex); // not remapped to 0..1
    // Triangle k is (k, 0, k + 1), from (1, 0, 2) to (30, 0, 31), so the last one ends on the last
    // rim vertex.
    for (int k = 1; k <= 30; ++k) {
        const size_t at = static_cast<size_t>(3 * (k - 1));
        EXPECT_EQ(mesh.indices[at], k);
        EXPECT_EQ(mesh.indices[at + 1], 0);
        EXPECT_EQ(mesh.indices[at + 2], k + 1);
    }
}

TEST(MeshGenerators, IcosahedronAtLevelZero)
{
    const MeshData kept = generateSphere(2.f, 0, true);
    const MeshData swapped = generateSphere(2.f, 0, false);
    ASSERT_EQ(kept.vertices.size(), 12u);
    ASSERT_EQ(kept.indices.size(), 60u);
    const float phi = 1.61803401f;
    const glm::vec3 first(-1.f, phi, 0.f);
    // Multiplies by the reciprocal of the length and then by the radius, in this order, because
    // the comparison is exact and another order could round differently.
    EXPECT_EQ(glm::vec3(kept.vertices[0].pos), first * (1.f / glm::length(first)) * 2.f);
    EXPECT_EQ((std::vector<int>(kept.indices.begin(), kept.indices.begin() + 6)), (std::vector<int>{0, 11, 5, 0, 5, 1}));
    EXPECT_EQ((std::vector<int>(kept.indices.end() - 3, kept.indices.end())), (std::vector<int>{9, 8, 1}));
    // Passing false exchanges the second and third index of each of the 20 triangles, which
    // reverses their winding and leaves the first index alone.
    for (size_t t = 0; t < 20; ++t) {
        EXPECT_EQ(swapped.indices[3 * t], kept.indices[3 * t]);
        EXPECT_EQ(swapped.indices[3 * t + 1], kept.indices[3 * t + 2]);
        EXPECT_EQ(swapped.indices[3 * t + 2], kept.indices[3 * t + 1]);
    }
    for (const Vertex& v : kept.vertices)
        EXPECT_NEAR(glm::length(glm::vec3(v.pos)), 2.f, 1e-6f);
    // A negative level behaves like level 0 and does not fail.
    EXPECT_EQ(generateSphere(2.f, -3, true).indices, kept.indices);
}

TEST(MeshGenerators, SubdividedSphereSharesMidpointsAndLiesOnTheRadius)
{
    const struct {
        int levels;
        // Each level adds one vertex per edge: 12 + 30 = 42, then 42 + 120 = 162, then 162 + 480 =
        // 642. Without shared midpoints, level 1 would have 12 + 60 = 72.
        size_t vertices;
    } cases[] = {{1, 42}, {2, 162}, {3, 642}};
    for (const auto& c : cases) {
        const MeshData mesh = generateSphere(1.f, c.levels, true);
        EXPECT_EQ(mesh.vertices.size(), c.vertices) << c.levels;
        // Every level splits a triangle into four, so the shift grows by two bits: 60 becomes 240,
        // 960 and 3840.
        EXPECT_EQ(mesh.indices.size(), 60u << (2 * c.levels)) << c.levels;
        for (const Vertex& v : mesh.vertices) {
            EXPECT_NEAR(glm::length(glm::vec3(v.pos)), 1.f, 1e-6f);
            EXPECT_EQ(v.pos.w, 1.f);
        }
        for (const int i : mesh.indices)
            ASSERT_TRUE(i >= 0 && static_cast<size_t>(i) < mesh.vertices.size());
    }
    // The first triangle (0, 11, 5) splits into (0, a, c), (11, b, a), (5, c, b), (a, b, c).
    const MeshData one = generateSphere(1.f, 1, true);
    // New vertices are numbered from 12 on: a = 12 lies between 0 and 11, b = 13 between 11 and 5,
    // and c = 14 between 5 and 0.
    EXPECT_EQ((std::vector<int>(one.indices.begin(), one.indices.begin() + 12)),
              (std::vector<int>{0, 12, 14, 11, 13, 12, 5, 14, 13, 12, 13, 14}));
}

TEST_F(BackendMeshesTest, EmptyMeshAndNoMeshFromTheBackend)
{
    const RecordingMesh& empty = recorded(backend_->createEmptyMesh());
    EXPECT_TRUE(empty.vertices.empty());
    EXPECT_TRUE(empty.indices.empty());

    // From here on the backend yields null meshes, which separates the calls that throw from those
    // that pass the null on.
    backend_->noMeshes = true;
    // The type name is built at run time because the text of typeid names depends on the compiler.
    const std::string nullError = std::string("null ptr of type ") + typeid(std::shared_ptr<IMesh>*).name();
    EXPECT_EQ(VeyrTest::thrownText([&] { backend_->createMesh(generateCube()); }), nullError);
    EXPECT_EQ(VeyrTest::thrownText([&] { backend_->createSquareMesh(); }), nullError);
    EXPECT_EQ(VeyrTest::thrownText([&] { backend_->createRectangleMesh(Rect<float>{0, 0, 1, 1}); }), nullError);
    // The others hand the empty result back.
    EXPECT_EQ(backend_->createEmptyMesh(), nullptr);
    // Returns null here, although passing generateCube() to createMesh above throws.
    EXPECT_EQ(backend_->createCubeMesh(false), nullptr);
    EXPECT_EQ(backend_->createCircleMesh(), nullptr);
    EXPECT_EQ(backend_->createDistortionMesh(ScreenOrientation::Horizontal, {}), nullptr);
}

TEST(MeshLogForms, RectanglesAndDisplayRecords)
{
    Details::TextBuilder b;
    b << Rect<int>{0, 0, 1280, 1440} << " " << Rect<float>{0.f, 0.f, 1.f, 1.f} << " " << HmdDisplayInfo{{}, {2560, 1440}};
    // Floats are printed with six decimals, an empty list as [] and the size as width x height.
    EXPECT_EQ(b.text, "Rect(0, 0, 1280, 1440) Rect(0.000000, 0.000000, 1.000000, 1.000000) HmdDisplayInfo([], 2560x1440)");
}

} // namespace
