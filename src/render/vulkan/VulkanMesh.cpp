// Meshes of the Vulkan backend: the lists are checked whole before any buffer exists, then copied
// once into device-local buffers through a small staging buffer.
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanEntity.h"
#include "render/vulkan/VulkanStaging.h"

#include "common/ThrowStream.h"

#include <tuple>

namespace Veyr {

namespace {

// Large meshes go through in several chunks; the staging buffer is released with the mesh's
// constructor, so its size only bounds the memory a construction holds for a moment.
constexpr uint64_t kStagingBytes = 8192;

VulkanBackend& vulkanBackendOf(const std::shared_ptr<IRenderingBackend>& backend)
{
    auto* vulkan = dynamic_cast<VulkanBackend*>(backend.get());
    if (vulkan == nullptr)
        Details::ThrowStream("VulkanMesh: the backend is not a Vulkan backend");
    return *vulkan;
}

// Vulkan makes no buffer of size 0, and an index beyond the vertex list makes the device read
// outside the vertex buffer; both are refused while nothing has been made yet.
void checkMeshLists(const std::vector<Vertex>& vertices, const std::vector<int>& indices)
{
    if (vertices.empty())
        Details::ThrowStream("VulkanMesh: a mesh needs at least one vertex");
    if (indices.empty())
        Details::ThrowStream("VulkanMesh: a mesh needs at least one index");
    for (size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] < 0 || uint64_t(indices[i]) >= vertices.size())
            Details::ThrowStream("VulkanMesh: index ")
                << indices[i] << " at position " << uint64_t(i) << " is outside the " << uint64_t(vertices.size())
                << " vertices";
    }
}

} // namespace

VulkanVertexBuffer::VulkanVertexBuffer(vk::PhysicalDevice physicalDevice, vk::Device device,
                                       const std::vector<Vertex>& vertices)
    : count_(vertices.size()),
      buffer_(Vulkan::createVertexBuffer(physicalDevice, device, uint64_t(vertices.size()) * sizeof(Vertex)))
{
}

VulkanIndexBuffer::VulkanIndexBuffer(vk::PhysicalDevice physicalDevice, vk::Device device,
                                     const std::vector<int>& indices)
    : count_(indices.size()),
      buffer_(Vulkan::createIndexBuffer(physicalDevice, device, uint64_t(indices.size()) * sizeof(int32_t)))
{
}

VulkanMesh::VulkanMesh(std::shared_ptr<IRenderingBackend> backend, const std::vector<Vertex>& vertices,
                       const std::vector<int>& indices)
    : IMesh(std::move(backend))
{
    static_assert(sizeof(int) == sizeof(int32_t), "indices are copied as 32-bit values");
    VulkanBackend& vulkan = vulkanBackendOf(this->backend());
    checkMeshLists(vertices, indices);
    vertexBuffer_ = vulkan.createVertexBuffer(vertices);
    indexBuffer_ = vulkan.createIndexBuffer(indices);
    const VulkanStagingBuffer staging(vulkan.physicalDevice(), vulkan.device(), kStagingBytes);
    vk::CommandBuffer commandBuffer;
    vk::Fence fence;
    std::tie(commandBuffer, fence, std::ignore) = vulkan.transferCommandBuffer();
    staging.upload(vulkan.transferQueue(), commandBuffer, fence, vertices, vertexBuffer_->buffer());
    staging.upload(vulkan.transferQueue(), commandBuffer, fence, indices, indexBuffer_->buffer());
}

VulkanMesh::~VulkanMesh() = default;

vk::Buffer VulkanMesh::vertexBuffer() const
{
    return vertexBuffer_->buffer();
}

vk::Buffer VulkanMesh::indexBuffer() const
{
    return indexBuffer_->buffer();
}

uint64_t VulkanMesh::indicesSize() const
{
    return indexBuffer_->indexCount();
}

uint64_t VulkanMesh::vertexBufferSize() const
{
    return vertexBuffer_->bufferSize();
}

uint64_t VulkanMesh::indexBufferSize() const
{
    return indexBuffer_->bufferSize();
}

} // namespace Veyr
