// The OpenGL backend's mesh: a vertex buffer, an index buffer and the vertex array that binds
// them to the three vertex inputs of the built-in shaders.
#pragma once

#include "render/MeshTypes.h"
#include "render/RenderingBackend.h"
#include "render/opengl/BackendOGL.h"
#include "render/opengl/GlResource.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Veyr {

// Made by Backend_OGL::createMeshFromVertices; its data never changes (a new mesh is made
// instead). Used by the backend's one thread. The members are released in reverse order:
// index buffer, vertex buffer, then the vertex array, each through its own job.
class Mesh_OGL : public IMesh, public Base_OGL {
public:
    explicit Mesh_OGL(std::shared_ptr<IRenderingBackend> backend);

    // Inside a job of the backend. An empty vertex or index list makes no GL object; the index
    // count is kept either way.
    static std::shared_ptr<Mesh_OGL> create(GlContext& gl, std::shared_ptr<IRenderingBackend> backend,
                                            const std::vector<Vertex>& vertices, const std::vector<int>& indices);

    GlResource<GlResourceType::VertexArray> vertexArray;
    GlResource<GlResourceType::Buffer> vertexBuffer;
    GlResource<GlResourceType::Buffer> indexBuffer;
    // Drawn as triangles.
    size_t indexCount = 0;
};

} // namespace Veyr
