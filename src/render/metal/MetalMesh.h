// The Metal backend's mesh and entity: vertex and index buffers made once, and the scene node
// the Metal render pass draws.
#pragma once

#include "common/macos/MacObject.h"
#include "render/Entity.h"
#include "render/MeshTypes.h"
#include "render/RenderingBackend.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalDrawSources.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace Veyr {

// One vertex as the shaders read it by vertex index (no vertex layout is declared to the GPU).
struct MetalVertex {
    float position[4];
    float texCoord[2];
    float padding[2]; // zero: keeps the colour on a 16-byte boundary
    float color[4];
};
static_assert(sizeof(MetalVertex) == 48, "the shaders step 48 bytes per vertex");
static_assert(offsetof(MetalVertex, position) == 0 && offsetof(MetalVertex, texCoord) == 16 &&
                  offsetof(MetalVertex, padding) == 24 && offsetof(MetalVertex, color) == 32,
              "the shaders' vertex offsets");
static_assert(std::is_trivially_copyable<MetalVertex>::value, "copied into a buffer as bytes");

// Immutable once made; the buffers are released index first, then vertices.
class MetalMesh : public IMesh, public MetalMeshSource {
public:
    // Throws the null-pointer error when the GPU refuses a buffer.
    MetalMesh(std::shared_ptr<IRenderingBackend> backend, MacPlatform::GpuDevice& device,
              const std::vector<Vertex>& vertices, const std::vector<int>& indices);

    MacPlatform::GpuBuffer* vertexBuffer() const override { return vertexBuffer_.get(); }
    MacPlatform::GpuBuffer* indexBuffer() const override { return indexBuffer_.get(); }
    size_t indexCount() const override { return indexCount_; }

private:
    size_t indexCount_ = 0;
    MacRef<MacPlatform::GpuBuffer> vertexBuffer_;
    MacRef<MacPlatform::GpuBuffer> indexBuffer_;
};

// Drawn by the Metal render pass (drawMetalEntity); no state of its own.
class MetalEntity : public IEntity {
public:
    using IEntity::IEntity;
};

} // namespace Veyr
