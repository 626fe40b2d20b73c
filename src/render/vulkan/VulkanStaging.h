// Host-visible staging memory through which vertex, index and texel bytes reach device-local
// memory, and the recorded copy of a texture upload.
#pragma once

#include "render/vulkan/VulkanDeviceMapped.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <vector>

namespace Veyr {

// A transfer-source buffer, mapped for its whole life, that copies any number of bytes into a
// device buffer in chunks of its own size, waiting for each chunk before writing the next.
// One upload at a time: every chunk starts at byte 0 of the mapping. Owned by one thread;
// neither copied nor moved, since the mapping belongs to its memory.
class VulkanStagingBuffer {
public:
    VulkanStagingBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, uint64_t size);
    ~VulkanStagingBuffer();
    VulkanStagingBuffer(const VulkanStagingBuffer&) = delete;
    VulkanStagingBuffer& operator=(const VulkanStagingBuffer&) = delete;

    void* getPtr() const { return mapped_; }

    // Copies count bytes to dst from its offset 0 and returns when the device has finished.
    // The command buffer and fence are the caller's ring slot; 0 bytes touch neither.
    void upload(vk::Queue queue, vk::CommandBuffer commandBuffer, vk::Fence fence, const void* source,
                uint64_t count, vk::Buffer dst) const;

    template <class T>
    void upload(vk::Queue queue, vk::CommandBuffer commandBuffer, vk::Fence fence, const std::vector<T>& source,
                vk::Buffer dst) const
    {
        upload(queue, commandBuffer, fence, source.data(), uint64_t(source.size()) * sizeof(T), dst);
    }

private:
    vk::Device device_;
    uint64_t size_;
    VulkanDeviceMappedBuffer buffer_;
    void* mapped_ = nullptr;
};

namespace Vulkan {

// Writes the bytes to offset 0 of host-coherent memory, mapped only for the write.
void uploadTextureData(vk::Device device, vk::DeviceMemory memory, uint64_t count, const void* source);

// Records the copy of the staging buffer into all layers of the image between the transitions
// to transfer and to shader-read and submits it; does not wait. With differing families the
// copy is the releasing half of a hand-over: it signals the semaphore and no fence. With equal
// families it signals the fence (reset by the caller) and no semaphore.
void transferTextureData(vk::Buffer src, uint32_t srcFamily, uint32_t dstFamily, vk::Queue queue,
                         vk::CommandBuffer commandBuffer, vk::Image image, int32_t width, int32_t height,
                         uint32_t layers, vk::Format format, vk::Semaphore semaphore, vk::Fence fence);

} // namespace Vulkan
} // namespace Veyr
