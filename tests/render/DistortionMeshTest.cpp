// The lens-distortion grid: the lens model's reference values, the grid's shape and layout per
// eye, orientation, the channel offsets' signs, and grid sizes outside the mesh's domain.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "common/SettledLog.h"
#include "render/DistortionMesh.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace Veyr;
using VeyrTest::RecordingBackend;
using VeyrTest::RecordingMesh;

namespace {

// Each eye samples its own half of the texture: x from 0 to 0.5 on the left and 0.5 to 1 on the
// right, over the full height.
const Stereo<Rect<float>> kHalves{Rect<float>{0.f, 0.f, 0.5f, 1.f}, Rect<float>{0.5f, 0.f, 1.f, 1.f}};

class DistortionMeshTest : public ::testing::Test {
protected:
    // The grid's size goes into the configuration store, which the log's and the store's own
    // threads (running by then) may read at the same time; the defaults are stored back after.
    ~DistortionMeshTest() override
    {
        Config<ConfigKeys::compositorDistortionMeshNumCols>::set(
            Details::ConfigDefault<ConfigKeys::compositorDistortionMeshNumCols>::defaultValue());
        Config<ConfigKeys::compositorDistortionMeshNumRows>::set(
            Details::ConfigDefault<ConfigKeys::compositorDistortionMeshNumRows>::defaultValue());
    }

    // The sizes come as text, which lets the tests reuse them in failure messages. std::stoi
    // throws on text that is no number or does not fit an int; 2000000000 still fits in 32 bits.
    void setGrid(const char* cols, const char* rows)
    {
        Config<ConfigKeys::compositorDistortionMeshNumCols>::set(std::stoi(cols));
        Config<ConfigKeys::compositorDistortionMeshNumRows>::set(std::stoi(rows));
    }

    // The grid size is read when the mesh is created, so setGrid() has to come before this call.
    // The cast is to a reference and throws std::bad_cast if the backend made another kind of
    // mesh.
    const RecordingMesh& mesh(ScreenOrientation orientation = ScreenOrientation::Horizontal,
                              const Stereo<Rect<float>>& rects = kHalves)
    {
        // Kept until the test ends, so that a returned reference stays valid when a later call
        // adds another mesh. The vector may move its pointers, but not the meshes they point to.
        meshes_.push_back(backend_->createDistortionMesh(orientation, rects));
        return dynamic_cast<const RecordingMesh&>(*meshes_.back());
    }

    VeyrTest::SettledLog log_;
    AppLifecycleManager alm_{false};
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
    // Declared last, so the meshes are released before the fixture lets go of the backend.
    std::vector<std::shared_ptr<IMesh>> meshes_;
};

TEST(LensModel, ReferenceValues)
{
    // Mirrored points give a and b of opposite sign and the same theta. The corners are drawn in
    // to 0.78 while the ends of the middle row reach 1, so the grid's outline bulges like a
    // barrel.
    const struct {
        const char* name;
        float u, v;
        float a, b, theta;
    } cases[] = {
        {"left of the middle row", 0.f, 0.5f, -1.0000001f, 0.f, 43.973354f},
        {"right of the middle row", 1.f, 0.5f, 1.0000001f, 0.f, 43.973354f},
        {"bottom of the middle column", 0.5f, 0.f, 0.f, -0.9438886f, 47.344746f},
        {"top of the middle column", 0.5f, 1.f, 0.f, 0.9438886f, 47.344746f},
        {"lower-left corner", 0.f, 0.f, -0.78122854f, -0.78122854f, 55.448334f},
        {"upper-right corner", 1.f, 1.f, 0.78122854f, 0.78122854f, 55.448334f},
        {"centre", 0.5f, 0.5f, 0.f, 0.f, 0.f},
    };
    for (const auto& c : cases) {
        const LensSample s = sampleLens(c.u, c.v);
        EXPECT_NEAR(s.a, c.a, 1e-6f) << c.name;
        EXPECT_NEAR(s.b, c.b, 1e-6f) << c.name;
        // Floats between 32 and 64 lie about 4e-6 apart, too coarse for the 1e-6 asked of a and b.
        EXPECT_NEAR(s.theta, c.theta, 1e-4f) << c.name;
    }
}

TEST_F(DistortionMeshTest, DefaultGridShapeCentreAndBorderDimming)
{
    const RecordingMesh& m = mesh();
    // 32 by 32 cells have 33 by 33 corners, so two eyes make 2 * 1089 = 2178 vertices. Each cell
    // is two triangles, giving 2 * 1024 * 6 = 12288 indices, the first 6144 of them for the left
    // eye.
    ASSERT_EQ(m.vertices.size(), 2178u);
    ASSERT_EQ(m.indices.size(), 12288u);
    const struct {
        size_t base;
        glm::vec2 centre;
        float tx;
    } eyes[] = {{0, {-0.5f, 0.f}, 0.25f}, {1089, {0.5f, 0.f}, 0.75f}};
    for (const auto& eye : eyes) {
        // Vertices run row by row, 33 to a row, so this is row 16, column 16, the middle of the
        // eye's grid.
        const Vertex& centre = m.vertices[eye.base + 16 * 33 + 16];
        EXPECT_EQ(glm::vec2(centre.pos), eye.centre);
        EXPECT_EQ(centre.tex, glm::vec2(eye.tx, 0.5f));
        // The colour carries two more texture coordinates, in xy and zw, for the other channels.
        // The channel offsets vanish at the centre, so these agree with tex.
        EXPECT_EQ(centre.color, glm::vec4(eye.tx, 0.5f, eye.tx, 0.5f));
        EXPECT_EQ(centre.pos.w, 1.f);
        // The middle row spans the eye's half of the screen.
        EXPECT_NEAR(m.vertices[eye.base + 16 * 33].pos.x, eye.centre.x - 0.5f, 1e-6f);
        EXPECT_NEAR(m.vertices[eye.base + 16 * 33 + 32].pos.x, eye.centre.x + 0.5f, 1e-6f);
        // pos.w is the brightness: 0 on the border, 0.5 one ring inside it and 1 from the second
        // ring on. The samples are row 0, row 1 column 5, row 2 column 2, and row 31, which is
        // next to the top border.
        EXPECT_EQ(m.vertices[eye.base + 0].pos.w, 0.f);
        EXPECT_EQ(m.vertices[eye.base + 33 + 5].pos.w, 0.5f);
        EXPECT_EQ(m.vertices[eye.base + 2 * 33 + 2].pos.w, 1.f);
        EXPECT_EQ(m.vertices[eye.base + 31 * 33 + 20].pos.w, 0.5f);
    }
    // The first cell of the right eye: a = 1089, b = a + 33.
    EXPECT_EQ((std::vector<int>(m.indices.begin() + 6144, m.indices.begin() + 6150)),
              (std::vector<int>{1089, 1123, 1090, 1089, 1122, 1123}));
}

TEST_F(DistortionMeshTest, OneCellGridPerEye)
{
    setGrid("1", "1");
    const RecordingMesh& m = mesh();
    ASSERT_EQ(m.vertices.size(), 8u);
    // A single cell has no inner vertices, so the whole mesh lies on the border.
    for (const Vertex& v : m.vertices)
        EXPECT_EQ(v.pos.w, 0.f);
    // With a as a cell's first corner and b the one above it, the pattern is a, b+1, a+1, a, b,
    // b+1. Here a = 0 and b = 2 for the left eye, a = 4 and b = 6 for the right, whose indices
    // continue after the left eye's four vertices.
    EXPECT_EQ(m.indices, (std::vector<int>{0, 3, 1, 0, 2, 3, 4, 7, 5, 4, 6, 7}));
}

TEST_F(DistortionMeshTest, VerticalTurnsEveryPositionAQuarter)
{
    // Unequal counts, so that swapping rows and columns would change the vertices.
    setGrid("6", "4");
    const RecordingMesh& across = mesh(ScreenOrientation::Horizontal);
    const RecordingMesh& upright = mesh(ScreenOrientation::Vertical);
    ASSERT_EQ(across.vertices.size(), upright.vertices.size());
    for (size_t i = 0; i < across.vertices.size(); ++i) {
        const Vertex& h = across.vertices[i];
        const Vertex& v = upright.vertices[i];
        // A counterclockwise quarter turn: (-0.5, 0) goes to (0, -0.5), putting the left eye in
        // the lower half. Only the position turns; texture coordinates, colours and indices stay
        // as they were. Negating a zero y gives -0, which still compares equal to 0.
        EXPECT_EQ(glm::vec4(v.pos), glm::vec4(-h.pos.y, h.pos.x, 0.f, h.pos.w)) << i;
        EXPECT_EQ(v.tex, h.tex);
        EXPECT_EQ(v.color, h.color);
    }
    EXPECT_EQ(across.indices, upright.indices);
}

TEST_F(DistortionMeshTest, ChannelOffsetSignsFlipAfterAnEdgeAtZero)
{
    // Four columns make five vertices a row, so the middle row starts at index 5 and the top one
    // at 10.
    setGrid("4", "2");
    const RecordingMesh& m = mesh();
    // Middle row (v = 0.5): no vertical offset, so the row shows the horizontal signs alone.
    const Vertex& first = m.vertices[5];  // u = 0, tx = 0: sx = +1
    const Vertex& second = m.vertices[6]; // u = 0.25, tx = 0.125: sx = -1
    // The offset is a times the channel's factor times the sign. At the edge a = -1 and the sign
    // is +1, giving -0.00182; at the next vertex a = -0.5 and the sign is -1, giving 0.125 +
    // 0.00091 = 0.12591.
    EXPECT_FLOAT_EQ(first.tex.x, 0.f + (-1.f) * 0.00182f);
    EXPECT_FLOAT_EQ(first.color.z, 0.f + (-1.f) * -0.00273f);
    EXPECT_FLOAT_EQ(second.tex.x, 0.125f + (-0.5f) * 0.00182f * -1.f);
    EXPECT_FLOAT_EQ(second.color.z, 0.125f + (-0.5f) * -0.00273f * -1.f);
    // ty runs from t.y1 at the bottom row to t.y0 at the top one.
    EXPECT_EQ(m.vertices[0].color.y, 1.f);
    EXPECT_EQ(m.vertices[10].color.y, 0.f);
}

TEST_F(DistortionMeshTest, SizesOutsideTheDomainAreClampedAndReported)
{
    // A clamped size still yields a mesh: one cell per eye has 2 * 2 * 2 = 8 vertices, and 1024
    // columns by one row has 2 * 1025 * 2. When both sizes are out of range, the columns are
    // reported first. The last case sits on the upper limit and must stay silent.
    const struct {
        const char* cols;
        const char* rows;
        size_t vertices;
        std::vector<std::string> warnings;
    } cases[] = {
        {"0", "1", 8, {"COMPOSITOR_DISTORTION_MESH_NUM_COLS is 0, outside 1..1024; using 1"}},
        {"1", "-7", 8, {"COMPOSITOR_DISTORTION_MESH_NUM_ROWS is -7, outside 1..1024; using 1"}},
        {"2000000000", "0", 2 * 1025 * 2,
         {"COMPOSITOR_DISTORTION_MESH_NUM_COLS is 2000000000, outside 1..1024; using 1024",
          "COMPOSITOR_DISTORTION_MESH_NUM_ROWS is 0, outside 1..1024; using 1"}},
        {"1024", "1", 2 * 1025 * 2, {}},
    };
    for (const auto& c : cases) {
        setGrid(c.cols, c.rows);
        // Cleared after the sizes are stored, so that only messages from building the mesh are
        // compared.
        log_.clear();
        EXPECT_EQ(mesh().vertices.size(), c.vertices) << c.cols << " " << c.rows;
        std::vector<std::string> warnings;
        for (const auto& line : log_.messages())
            if (line.first == LogLevel::Warning)
                warnings.push_back(line.second);
        EXPECT_EQ(warnings, c.warnings) << c.cols << " " << c.rows;
    }
}

} // namespace
