// ctest-labels: vulkan
// Vulkan meshes: the buffers they make, the lists they refuse before making any, and the indices
// they draw, including lists longer than one staging chunk.
#include "support/Thrown.h"
#include "support/VulkanCreateCounter.h"
#include "support/VulkanDrawFixture.h"

using namespace Veyr;
using namespace VeyrTest;

namespace {

class VulkanMeshTest : public VulkanDrawFixture {
protected:
    static constexpr VkBufferUsageFlags kVertexUsage =
        VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    static constexpr VkBufferUsageFlags kIndexUsage =
        VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;

    // A full-screen quad at the end of a list of `leading` vertices that no index names, and
    // `degenerate` index triples of vertex 0 before its six indices: a list longer than the
    // staging buffer reaches the device whole only if every chunk is copied to its place.
    static MeshData paddedQuad(size_t leading, size_t degenerate)
    {
        const MeshData q = fullQuad();
        MeshData out;
        out.vertices.assign(leading, Vertex{});
        out.vertices.insert(out.vertices.end(), q.vertices.begin(), q.vertices.end());
        out.indices.assign(degenerate * 3, int(leading));
        for (int i : q.indices)
            out.indices.push_back(int(leading) + i);
        return out;
    }
};

TEST_F(VulkanMeshTest, BuffersOf40BytesPerVertexAnd4PerIndexDrawTheirIndices)
{
    // Pixel (x, y) of the 4 x 4 target has its centre at x + 0.5 across and y + 0.5 down.
    enum class Covers { All, UpperLeftTriangle };
    struct Case {
        const char* name;
        MeshData data;
        Covers covers;
    };
    MeshData firstTriangle = fullQuad();
    firstTriangle.indices.resize(3); // lower-left, upper-left, upper-right
    const Case cases[] = {
        {"quad, 4 vertices, 6 indices", fullQuad(), Covers::All},
        {"its first triangle only, 3 indices", firstTriangle, Covers::UpperLeftTriangle},
        {"300 vertices, 3000 indices: past one staging chunk", paddedQuad(296, 998), Covers::All},
    };
    const glm::vec4 colour(1.f, 0.5f, 0.f, 1.f);
    VulkanFrameRecorder recorder(backend, 4, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t n = c.data.vertices.size();
        const uint64_t m = c.data.indices.size();
        clearCreations();
        auto made = mesh(c.data);
        EXPECT_EQ(made->vertexBufferSize(), 40 * n);
        EXPECT_EQ(made->indexBufferSize(), 4 * m);
        EXPECT_EQ(made->indicesSize(), m);
        const auto buffers = creations().buffers;
        ASSERT_EQ(buffers.size(), 3u);
        EXPECT_EQ(buffers[0].size, 40 * n);
        EXPECT_EQ(buffers[0].usage, kVertexUsage);
        EXPECT_EQ(buffers[1].size, 4 * m);
        EXPECT_EQ(buffers[1].usage, kIndexUsage);
        EXPECT_EQ(buffers[2].size, 8192u); // the staging buffer, gone with the constructor
        EXPECT_EQ(buffers[2].usage, VkBufferUsageFlags(VK_BUFFER_USAGE_TRANSFER_SRC_BIT));

        const auto frame = drawFrame(recorder, {entity(Shader::PureColor, made, colour)}, clipCorrection());
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
                if (c.covers == Covers::UpperLeftTriangle && x + y == 3)
                    continue; // centre on the diagonal edge
                const bool covered = c.covers == Covers::All || x + y < 3;
                EXPECT_TRUE(pixelNear(recorder.pixel(frame, x, y), toBytes(covered ? colour : glm::vec4(0.f))))
                    << "at " << x << ", " << y;
            }
    }
}

TEST_F(VulkanMeshTest, TheBackendsBufferFactoriesMakeEmptyDeviceLocalBuffers)
{
    const std::vector<Vertex> vertices(5);
    const std::vector<int> indices{0, 1, 2, 3, 4, 0, 1};
    clearCreations();
    const auto vertexBuffer = backend->createVertexBuffer(vertices);
    const auto indexBuffer = backend->createIndexBuffer(indices);
    EXPECT_EQ(vertexBuffer->vertexCount(), 5u);
    EXPECT_EQ(vertexBuffer->bufferSize(), 200u);
    EXPECT_EQ(indexBuffer->indexCount(), 7u);
    EXPECT_EQ(indexBuffer->bufferSize(), 28u);
    EXPECT_TRUE(vertexBuffer->buffer());
    EXPECT_TRUE(indexBuffer->buffer());
    // Nothing uploaded: no staging buffer.
    const auto buffers = creations().buffers;
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers[0].usage, kVertexUsage);
    EXPECT_EQ(buffers[1].usage, kIndexUsage);
}

TEST_F(VulkanMeshTest, EmptyListsAndIndicesOutsideTheVerticesAreRefusedBeforeAnyBuffer)
{
    const std::vector<Vertex> three(3);
    struct Case {
        const char* name;
        std::vector<Vertex> vertices;
        std::vector<int> indices;
        std::string error;
    };
    const Case cases[] = {
        {"nothing at all", {}, {}, "VulkanMesh: a mesh needs at least one vertex"},
        {"no vertices", {}, {0, 0, 0}, "VulkanMesh: a mesh needs at least one vertex"},
        {"no indices", three, {}, "VulkanMesh: a mesh needs at least one index"},
        {"negative index", three, {0, 1, -1}, "VulkanMesh: index -1 at position 2 is outside the 3 vertices"},
        {"index one past the end", three, {0, 3, 1}, "VulkanMesh: index 3 at position 1 is outside the 3 vertices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearCreations();
        EXPECT_EQ(thrownText([&] { backend->createMeshFromVertices(c.vertices, c.indices); }), c.error);
        EXPECT_EQ(creations().total(), 0u);
    }
    // The largest index allowed still makes a mesh.
    EXPECT_EQ(thrownText([&] { backend->createMeshFromVertices(three, {0, 1, 2}); }), "<no exception>");
}

} // namespace
