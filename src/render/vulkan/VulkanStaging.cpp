// Chunked staging uploads and the texture copy.
#include "render/vulkan/VulkanStaging.h"

#include "render/vulkan/VulkanCommandRecording.h"
#include "render/vulkan/VulkanTransitions.h"

#include <algorithm>
#include <cstring>

namespace Veyr {

// Moves bytes from host memory to device memory in two ways. A staging object keeps its buffer
// mapped and feeds a device buffer chunk by chunk: write the mapping, record the copy, submit,
// wait on the fence. Texture data takes two separate steps instead: uploadTextureData fills mapped
// memory, then transferTextureData records and submits the copy into an image, leaving the waiting
// to its caller.
VulkanStagingBuffer::VulkanStagingBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, uint64_t size)
    : device_(device), size_(size), buffer_(Vulkan::createStagingBuffer(physicalDevice, device, size)),
      mapped_(device.mapMemory(buffer_.deviceMemory(), 0, size))
{
}

// The body runs before the members are destroyed, so the memory is unmapped while buffer_ still
// owns it.
VulkanStagingBuffer::~VulkanStagingBuffer() { device_.unmapMemory(buffer_.deviceMemory()); }

void VulkanStagingBuffer::upload(vk::Queue queue, vk::CommandBuffer commandBuffer, vk::Fence fence,
                                 const void* source, uint64_t count, vk::Buffer dst) const
{
    const auto* bytes = static_cast<const uint8_t*>(source);
    // Host-coherent memory needs no flush; the fence wait orders the next chunk's write after
    // the device has read the previous one.
    for (uint64_t offset = 0; offset < count; offset += size_) {
        // The last chunk may be short: 2500 bytes through a 1024-byte buffer go as 1024, 1024 and
        // 452 bytes at offsets 0, 1024 and 2048.
        const uint64_t length = std::min(size_, count - offset);
        std::memcpy(mapped_, bytes + offset, length);
        {
            Vulkan::CommandBufferRecording recording(commandBuffer);
            Vulkan::copyBufferToBuffer(commandBuffer, buffer_.buffer(), 0, dst, offset, length);
            recording.end();
        }
        Vulkan::submitWithFence(device_, queue, commandBuffer, fence);
        const vk::Result waited = device_.waitForFences(fence, VK_TRUE, UINT64_MAX);
        (void)waited; // success or time-out; any other result has thrown
    }
}

namespace Vulkan {

void uploadTextureData(vk::Device device, vk::DeviceMemory memory, uint64_t count, const void* source)
{
    // Vulkan allows one mapping of a memory object at a time, so the memory must not be mapped
    // already.
    void* mapped = device.mapMemory(memory, 0, count);
    std::memcpy(mapped, source, count);
    device.unmapMemory(memory);
}

void transferTextureData(vk::Buffer src, uint32_t srcFamily, uint32_t dstFamily, vk::Queue queue,
                         vk::CommandBuffer commandBuffer, vk::Image image, int32_t width, int32_t height,
                         uint32_t layers, vk::Format format, vk::Semaphore semaphore, vk::Fence fence)
{
    const bool handOver = srcFamily != dstFamily;
    {
        CommandBufferRecording recording(commandBuffer);
        transitionImageLayoutToTransfer(commandBuffer, image, format, layers);
        copyBufferToImage(commandBuffer, src, 0, image, uint32_t(width), uint32_t(height), layers);
        // The release names both families; the destination queue must record the matching acquire
        // before it samples the image.
        transitionImageLayoutToShaderReadonly(commandBuffer, image, format, layers, srcFamily, dstFamily,
                                              handOver ? VulkanResourceOwnershipOp::Release
                                                       : VulkanResourceOwnershipOp::None);
        recording.end();
    }
    if (handOver)
        queue.submit(vk::SubmitInfo({}, {}, commandBuffer, semaphore), nullptr);
    else
        queue.submit(vk::SubmitInfo({}, {}, commandBuffer), fence);
}

} // namespace Vulkan
} // namespace Veyr
