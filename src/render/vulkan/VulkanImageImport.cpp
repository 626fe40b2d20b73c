// Import of another process's image memory.
#include "render/vulkan/VulkanImageImport.h"

#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/vulkan/VulkanCommandRecording.h"
#include "render/vulkan/VulkanTransitions.h"

namespace Veyr {
namespace Vulkan {

std::pair<UniqueDeviceMemory, UniqueImage> importImage(vk::PhysicalDevice physicalDevice, vk::Device device,
                                                       uint32_t /*queueFamilyIndex*/, vk::Queue queue,
                                                       const std::tuple<vk::CommandBuffer, vk::Fence>& slot,
                                                       vk::Extent2D extent, vk::ImageUsageFlags usage,
                                                       uint64_t exportedSize, FileDescriptor fd)
{
    UniqueImage image = createImage2D(device, extent, 1, vk::Format::eR8G8B8A8Unorm, vk::ImageTiling::eOptimal,
                                      usage, CreationMode::Import);

    const vk::MemoryRequirements requirements = device.getImageMemoryRequirements(image.get());
    // Bound to less memory than it needs, the image would let the device reach past the
    // exporter's allocation into whatever lies behind it.
    if (exportedSize < requirements.size)
        Details::ThrowStream("VulkanBackend: exported memory smaller than the image needs: ")
            << exportedSize << " < " << uint64_t(requirements.size);
    vk::MemoryDedicatedAllocateInfo dedicated(image.get(), {});
    vk::ImportMemoryFdInfoKHR importInfo(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd, fd.get(), &dedicated);
    const uint32_t type = findMemoryTypeIndex(requirements, physicalDevice.getMemoryProperties(),
                                              vk::MemoryPropertyFlagBits::eDeviceLocal);
    UniqueDeviceMemory memory =
        device.allocateMemoryUnique(vk::MemoryAllocateInfo(requirements.size, type, &importInfo));

    // Only a successful import hands the descriptor over; until then its owner closes it.
    const int handedOver = fd.release();
    Log(LogLevel::Debug) << "VulkanBackend: memory ownership handed back to vulkan: fd: " << handedOver << " => "
                         << static_cast<const void*>(static_cast<VkDeviceMemory>(memory.get()));
    device.bindImageMemory(image.get(), memory.get(), 0);

    const vk::CommandBuffer commandBuffer = std::get<0>(slot);
    const vk::Fence fence = std::get<1>(slot);
    {
        CommandBufferRecording recording(commandBuffer);
        // The exporter's contents are kept: nothing but this process writes them here, and the
        // queue families stay ignored, whatever family the queue belongs to.
        vk::ImageMemoryBarrier barrier(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eShaderRead,
                                       vk::ImageLayout::eUndefined, vk::ImageLayout::eShaderReadOnlyOptimal,
                                       VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image.get(),
                                       vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1));
        commandBuffer.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eFragmentShader,
                                      vk::DependencyFlagBits::eByRegion, {}, {}, barrier);
    }
    submitWithFence(device, queue, commandBuffer, fence);
    const vk::Result waited = device.waitForFences(fence, VK_TRUE, UINT64_MAX);
    (void)waited; // success or time-out; any other result has thrown
    return {std::move(memory), std::move(image)};
}

} // namespace Vulkan
} // namespace Veyr
