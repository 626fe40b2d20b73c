// Buffers and images that each own one device-memory allocation of their own, bound at offset 0,
// and the memory-type rule that places them. Memory is never sub-allocated here.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "render/RenderEnums.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <utility>

namespace Veyr {

using UniqueDeviceMemory = vk::UniqueHandle<vk::DeviceMemory, vk::DispatchLoaderStatic>;
using UniqueBuffer = vk::UniqueHandle<vk::Buffer, vk::DispatchLoaderStatic>;
using UniqueImage = vk::UniqueHandle<vk::Image, vk::DispatchLoaderStatic>;
using UniqueImageView = vk::UniqueHandle<vk::ImageView, vk::DispatchLoaderStatic>;

// A buffer with its own memory. Owned by one object at a time; empty after a move or toTuple.
// Destruction releases the buffer before the memory it is bound to.
class VEYR_EXPORT VulkanDeviceMappedBuffer {
public:
    VulkanDeviceMappedBuffer() = default;
    VulkanDeviceMappedBuffer(UniqueDeviceMemory memory, UniqueBuffer buffer);
    VulkanDeviceMappedBuffer(VulkanDeviceMappedBuffer&&) noexcept = default;
    VulkanDeviceMappedBuffer& operator=(VulkanDeviceMappedBuffer&& other) noexcept;
    ~VulkanDeviceMappedBuffer();

    vk::DeviceMemory deviceMemory() const { return memory_.get(); }
    vk::Buffer buffer() const { return buffer_.get(); }
    std::pair<UniqueDeviceMemory, UniqueBuffer> toTuple();

private:
    UniqueDeviceMemory memory_;
    UniqueBuffer buffer_;
};

// The same for an image; its user takes both handles out with toTuple.
class VEYR_EXPORT VulkanDeviceMappedImage {
public:
    VulkanDeviceMappedImage() = default;
    VulkanDeviceMappedImage(UniqueDeviceMemory memory, UniqueImage image);
    VulkanDeviceMappedImage(VulkanDeviceMappedImage&&) noexcept = default;
    VulkanDeviceMappedImage& operator=(VulkanDeviceMappedImage&& other) noexcept;
    ~VulkanDeviceMappedImage();

    std::pair<UniqueDeviceMemory, UniqueImage> toTuple();

private:
    UniqueDeviceMemory memory_;
    UniqueImage image_;
};

namespace Vulkan {

// Import and Export both attach the opaque-descriptor description; only callers tell them apart.
enum class CreationMode : int32_t { Default = 0, Import = 1, Export = 2 };

// The lowest type allowed by the requirements whose flags include every requested flag; throws
// "VulkanBackend: failed to find suitable memory type".
VEYR_EXPORT uint32_t findMemoryTypeIndex(const vk::MemoryRequirements& requirements,
                                         const vk::PhysicalDeviceMemoryProperties& properties,
                                         vk::MemoryPropertyFlags required);

VEYR_EXPORT VulkanDeviceMappedBuffer createDeviceMappedBuffer(vk::PhysicalDevice physicalDevice, vk::Device device,
                                                              uint64_t size, vk::BufferUsageFlags usage,
                                                              vk::MemoryPropertyFlags properties);
VEYR_EXPORT VulkanDeviceMappedBuffer createStagingBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, uint64_t size);
VEYR_EXPORT VulkanDeviceMappedBuffer createVertexBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, uint64_t size);
VEYR_EXPORT VulkanDeviceMappedBuffer createIndexBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, uint64_t size);
VEYR_EXPORT VulkanDeviceMappedBuffer createUniformBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, uint64_t size);

// Throws "VulkanBackend: unknown sharing mode" for a value outside the enumeration.
VEYR_EXPORT CreationMode fromAccessMode(SharedTextureAccess access);

// The create info of createImage2D. Its pNext points into the returned record, so the record
// must stay where it is while the info is used.
struct VEYR_EXPORT ImageCreateInfo {
    vk::ImageCreateInfo info;
    vk::ExternalMemoryImageCreateInfo external;

    ImageCreateInfo() = default;
    ImageCreateInfo(const ImageCreateInfo&) = delete;
    ImageCreateInfo& operator=(const ImageCreateInfo&) = delete;
};
VEYR_EXPORT void fillImageCreateInfo(ImageCreateInfo& out, vk::Extent2D extent, uint32_t layers, vk::Format format,
                                     vk::ImageTiling tiling, vk::ImageUsageFlags usage, CreationMode mode);

// Not bound to memory.
VEYR_EXPORT UniqueImage createImage2D(vk::Device device, vk::Extent2D extent, uint32_t layers, vk::Format format,
                                      vk::ImageTiling tiling, vk::ImageUsageFlags usage, CreationMode mode);

// With any access but None the memory is a dedicated allocation exportable as an opaque
// descriptor.
VEYR_EXPORT VulkanDeviceMappedImage createDeviceMappedImage2D(vk::PhysicalDevice physicalDevice, vk::Device device,
                                                              vk::Extent2D extent, uint32_t layers, vk::Format format,
                                                              vk::ImageTiling tiling, vk::ImageUsageFlags usage,
                                                              vk::MemoryPropertyFlags properties, SharedTextureAccess access);

} // namespace Vulkan
} // namespace Veyr
