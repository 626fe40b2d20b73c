// ctest-labels: gl
// The OpenGL backend's meshes on llvmpipe: what GL holds after the upload, read back with plain
// GL queries, and the order in which a mesh gives its names back.
#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/MeshOGL.h"
#include "render/opengl/TestBackendOGL.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Veyr::Mesh_OGL;
using Veyr::Vertex;
using VeyrTest::GlBackendFixture;
using VeyrTest::RawGl;

using MeshOGLTest = GlBackendFixture;

// Each vertex gets its own values, so a swapped or shifted vertex shows up when the stored bytes
// are compared. For i = 2 the position is (2, 2.5, -2, 1), the texture coordinate (0.5, 0.5) and
// the colour (0.5, 0.5, 0.75, 0.75).
std::vector<Vertex> threeVertices()
{
    std::vector<Vertex> v(3);
    for (size_t i = 0; i < v.size(); ++i) {
        const float f = static_cast<float>(i);
        v[i].pos = {f, f + 0.5f, -f, 1.f};
        v[i].tex = {f / 4, 1.f - f / 4};
        v[i].color = {0.25f * f, 0.5f, 0.75f, 1.f - 0.125f * f};
    }
    return v;
}

// The reference cast throws std::bad_cast for a mesh of another class instead of yielding null.
// The pointer must not be empty, and the result is valid only as long as the mesh lives.
Mesh_OGL& asGl(const std::shared_ptr<Veyr::IMesh>& mesh) { return dynamic_cast<Mesh_OGL&>(*mesh); }

TEST_F(MeshOGLTest, AnEmptyListMakesNoGlObjectButKeepsTheIndexCount)
{
    auto backend = makeOwned();
    struct Case {
        const char* name;
        std::vector<Vertex> vertices;
        std::vector<int> indices;
    };
    const Case cases[] = {
        {"no vertices", {}, {0, 1, 2}},
        {"no indices", threeVertices(), {}},
        {"nothing", {}, {}},
    };
    // One empty list is enough to suppress all three objects: with no vertices and the indices 0,
    // 1, 2 there is no index buffer either, yet indexCount is 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mesh = backend->createMeshFromVertices(c.vertices, c.indices);
        ASSERT_TRUE(mesh);
        EXPECT_FALSE(asGl(mesh).vertexArray.id);
        EXPECT_FALSE(asGl(mesh).vertexBuffer.id);
        EXPECT_FALSE(asGl(mesh).indexBuffer.id);
        EXPECT_EQ(asGl(mesh).indexCount, c.indices.size());
        // Creation must not bind a vertex array either, so the cache still names none.
        EXPECT_EQ(backend->cache().vao, 0u);
    }
}

TEST_F(MeshOGLTest, TheVertexArrayHoldsTheThreeInputsAndTheElementBuffer)
{
    auto backend = makeOwned();
    const std::vector<Vertex> vertices = threeVertices();
    const std::vector<int> indices = {0, 1, 2, 2, 1, 0};
    const auto mesh = backend->createMeshFromVertices(vertices, indices);
    const Mesh_OGL& m = asGl(mesh);
    ASSERT_TRUE(m.vertexArray.id && m.vertexBuffer.id && m.indexBuffer.id);
    EXPECT_EQ(m.indexCount, indices.size());

    RawGl gl;
    // The mesh's vertex array stays bound after the upload, and the cache knows it.
    EXPECT_EQ(gl.integer(GL_VERTEX_ARRAY_BINDING), static_cast<GLint>(*m.vertexArray.id));
    EXPECT_EQ(backend->cache().vao, *m.vertexArray.id);
    EXPECT_EQ(gl.integer(GL_ELEMENT_ARRAY_BUFFER_BINDING), static_cast<GLint>(*m.indexBuffer.id));

    struct Input {
        GLuint location;
        GLint components;
        uintptr_t offset;
    };
    // The offsets follow from tightly packed floats: four for the position take 16 bytes, two for
    // the texture coordinate end at 24, and four for the colour end at 40, which is the stride
    // checked below.
    for (const Input& in : {Input{0, 4, 0}, Input{1, 2, 16}, Input{2, 4, 24}}) {
        SCOPED_TRACE(in.location);
        auto attribute = [&](GLenum name) {
            // Starts at -1 because GL leaves the variable untouched when a query fails; a start of
            // 0 would pass for GL_FALSE.
            GLint value = -1;
            gl.glGetVertexAttribiv(in.location, name, &value);
            return value;
        };
        EXPECT_EQ(attribute(GL_VERTEX_ATTRIB_ARRAY_ENABLED), GL_TRUE);
        EXPECT_EQ(attribute(GL_VERTEX_ATTRIB_ARRAY_SIZE), in.components);
        EXPECT_EQ(attribute(GL_VERTEX_ATTRIB_ARRAY_TYPE), GL_FLOAT);
        EXPECT_EQ(attribute(GL_VERTEX_ATTRIB_ARRAY_NORMALIZED), GL_FALSE);
        EXPECT_EQ(attribute(GL_VERTEX_ATTRIB_ARRAY_STRIDE), 40);
        EXPECT_EQ(attribute(GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING), static_cast<GLint>(*m.vertexBuffer.id));
        // With a buffer bound to the attribute, GL reports the byte offset in the form of a
        // pointer, hence the cast back to an integer.
        void* offset = nullptr;
        gl.glGetVertexAttribPointerv(in.location, GL_VERTEX_ATTRIB_ARRAY_POINTER, &offset);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(offset), in.offset);
    }
    // Only locations 0 to 2 may be enabled; location 3 is the first one past the mesh's inputs.
    GLint fourth = -1;
    gl.glGetVertexAttribiv(3, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &fourth);
    EXPECT_EQ(fourth, GL_FALSE);

    // The buffers hold the lists unchanged.
    std::vector<Vertex> storedVertices(vertices.size());
    // The array buffer binding is not part of a vertex array's state, so the vertex buffer has to
    // be bound by hand before it can be read. Three vertices of 40 bytes make 120 bytes.
    gl.glBindBuffer(GL_ARRAY_BUFFER, *m.vertexBuffer.id);
    gl.glGetBufferSubData(GL_ARRAY_BUFFER, 0, 40 * vertices.size(), storedVertices.data());
    EXPECT_EQ(std::memcmp(storedVertices.data(), vertices.data(), 40 * vertices.size()), 0);
    std::vector<int> storedIndices(indices.size());
    // No bind is needed here: the element buffer binding belongs to the vertex array, which is
    // still bound from the upload. Binding another vertex array before this line would read the
    // wrong buffer.
    gl.glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, 4 * indices.size(), storedIndices.data());
    EXPECT_EQ(storedIndices, indices);
}

// Names given back, as "buffer N" and "vertex array N", while the shims live.
std::vector<std::string> deletions;
// Both pointers are null until the test fills them from its shims, so no deletion may reach the
// recorders before that.
void (*realDeleteBuffers)(GLsizei, const GLuint*) = nullptr;
void (*realDeleteVertexArrays)(GLsizei, const GLuint*) = nullptr;
// Notes every name in the order given and then passes the call on, so GL really frees the buffers
// and later queries see the effect.
void recordDeleteBuffers(GLsizei n, const GLuint* names)
{
    for (GLsizei i = 0; i < n; ++i)
        deletions.push_back("buffer " + std::to_string(names[i]));
    realDeleteBuffers(n, names);
}
void recordDeleteVertexArrays(GLsizei n, const GLuint* names)
{
    for (GLsizei i = 0; i < n; ++i)
        deletions.push_back("vertex array " + std::to_string(names[i]));
    realDeleteVertexArrays(n, names);
}

TEST_F(MeshOGLTest, AMeshDeletesIndexBufferThenVertexBufferThenVertexArray)
{
    auto backend = makeOwned();
    Veyr::GlSlotShim<void, GLsizei, const GLuint*> buffers(&GL::glDeleteBuffers, &recordDeleteBuffers);
    Veyr::GlSlotShim<void, GLsizei, const GLuint*> arrays(&GL::glDeleteVertexArrays, &recordDeleteVertexArrays);
    realDeleteBuffers = buffers.original();
    realDeleteVertexArrays = arrays.original();
    // The list is a global and may hold entries from before this test.
    deletions.clear();

    auto mesh = backend->createMeshFromVertices(threeVertices(), {0, 1, 2});
    const Mesh_OGL& m = asGl(mesh);
    // The names are copied into text while the mesh is alive, because m dangles after the reset.
    const std::vector<std::string> expected = {"buffer " + std::to_string(*m.indexBuffer.id),
                                               "buffer " + std::to_string(*m.vertexBuffer.id),
                                               "vertex array " + std::to_string(*m.vertexArray.id)};
    const GLuint vao = *m.vertexArray.id;
    mesh.reset();
    // Comparing whole lists checks order and number together: a name deleted twice or an
    // additional object would fail as well.
    EXPECT_EQ(deletions, expected);
    RawGl gl;
    EXPECT_FALSE(gl.glIsVertexArray(vao));
    // The deleted vertex array left the cache, so a new one is bound for real.
    EXPECT_EQ(backend->cache().vao, 0u);
}

} // namespace
