// The importing half of cross-process texture sharing: an image bound to memory that another
// process exported as an opaque descriptor.
#pragma once

#include "common/FileDescriptor.h"
#include "render/vulkan/VulkanDeviceMapped.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <utility>

namespace Veyr {
namespace Vulkan {

// Creates an R8G8B8A8 image of the exporter's extent, imports the descriptor as its dedicated
// memory and moves it into SHADER_READ_ONLY_OPTIMAL, waiting for the device. Memory that the
// exporter states smaller than the image needs is refused before anything is imported
// ("VulkanBackend: exported memory smaller than the image needs: ..."). Once the memory is
// imported the descriptor is Vulkan's (fd is left -1); before that, a failure leaves it in fd
// for its owner to close. The slot's command buffer and fence are the caller's; the fence is
// left signalled. Returns (memory, image).
std::pair<UniqueDeviceMemory, UniqueImage> importImage(vk::PhysicalDevice physicalDevice, vk::Device device,
                                                       uint32_t queueFamilyIndex, vk::Queue queue,
                                                       const std::tuple<vk::CommandBuffer, vk::Fence>& slot,
                                                       vk::Extent2D extent, vk::ImageUsageFlags usage,
                                                       uint64_t exportedSize, FileDescriptor fd);

} // namespace Vulkan
} // namespace Veyr
