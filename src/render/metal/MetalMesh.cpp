// Copying a mesh into GPU buffers in the layout the Metal shaders read.
#include "render/metal/MetalMesh.h"

#include "render/metal/MetalWrap.h"

#include <cstring>

namespace Veyr {

using namespace MacPlatform;

// Repacks the vertices into the shaders' 48-byte layout in a temporary array, then has the device
// make one buffer from that array and one from the indices; a refused buffer throws, so no
// half-made mesh is left.
MetalMesh::MetalMesh(std::shared_ptr<IRenderingBackend> backend, GpuDevice& device,
                     const std::vector<Vertex>& vertices, const std::vector<int>& indices)
    : IMesh(std::move(backend)), indexCount_(indices.size())
{
    // Value-initialised, so the padding is zero.
    std::vector<MetalVertex> converted(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) {
        std::memcpy(converted[i].position, &vertices[i].pos, sizeof converted[i].position);
        std::memcpy(converted[i].texCoord, &vertices[i].tex, sizeof converted[i].texCoord);
        std::memcpy(converted[i].color, &vertices[i].color, sizeof converted[i].color);
    }
    static_assert(sizeof(int) == 4, "indices go to the GPU as 32-bit integers");
    // Sizes are in bytes: a quad of 4 vertices and 6 indices takes 192 bytes here and 24 below.
    vertexBuffer_ = adoptNotNull(device.makeBuffer(converted.data(), converted.size() * sizeof(MetalVertex), 0));
    indexBuffer_ = adoptNotNull(device.makeBuffer(indices.data(), indices.size() * sizeof(int), 0));
}

} // namespace Veyr
