// Uploading a mesh and recording its vertex layout in a vertex array.
#include "render/opengl/MeshOGL.h"

namespace Veyr {

namespace {

// The vertex inputs of the built-in shaders, at the locations their programs bind "pos",
// "tex" and "vColor" to.
struct VertexInput {
    unsigned location;
    int components;
    size_t offset;
};
constexpr VertexInput kVertexInputs[] = {
    {0, 4, offsetof(Vertex, pos)},
    {1, 2, offsetof(Vertex, tex)},
    {2, 4, offsetof(Vertex, color)},
};

} // namespace

Mesh_OGL::Mesh_OGL(std::shared_ptr<IRenderingBackend> backend)
    : IMesh(backend), Base_OGL(static_cast<const IBase&>(*this)), vertexArray(backend), vertexBuffer(backend),
      indexBuffer(std::move(backend))
{
}

std::shared_ptr<Mesh_OGL> Mesh_OGL::create(GlContext& gl, std::shared_ptr<IRenderingBackend> backend,
                                           const std::vector<Vertex>& vertices, const std::vector<int>& indices)
{
    auto mesh = std::make_shared<Mesh_OGL>(std::move(backend));
    mesh->indexCount = indices.size();
    if (vertices.empty() || indices.empty())
        return mesh;

    // The vertex array stays bound: it records the element buffer binding and the inputs below.
    mesh->vertexArray.id = gl.genVertexArray();
    gl.bindVertexArray(*mesh->vertexArray.id);

    mesh->vertexBuffer.id = gl.genBuffer();
    gl.bindBuffer(GlBufferType::ArrayBuffer, *mesh->vertexBuffer.id);
    gl.bufferData(GlBufferType::ArrayBuffer, sizeof(Vertex) * vertices.size(), vertices.data());

    static_assert(sizeof(int) == 4, "GL reads the indices as 32-bit unsigned integers");
    mesh->indexBuffer.id = gl.genBuffer();
    gl.bindBuffer(GlBufferType::ElementArrayBuffer, *mesh->indexBuffer.id);
    gl.bufferData(GlBufferType::ElementArrayBuffer, sizeof(int) * indices.size(), indices.data());

    for (const VertexInput& input : kVertexInputs)
        gl.vertexAttribPointer(input.location, input.components, sizeof(Vertex), input.offset);
    for (const VertexInput& input : kVertexInputs)
        gl.enableVertexAttribArray(input.location);
    return mesh;
}

} // namespace Veyr
