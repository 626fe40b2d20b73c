// Uploading texel data into a texture's image through its staging buffer, and the bits per
// texel of the formats textures use.
#include "render/vulkan/VulkanTexture.h"

#include "common/Errors.h"
#include "common/ThrowStream.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanResetFence.h"
#include "render/vulkan/VulkanStaging.h"
#include "render/vulkan/VulkanTransitions.h"

namespace Veyr {

uint32_t pixelDepthBits(vk::Format format)
{
    switch (format) {
    case vk::Format::eR8Unorm:
        return 8;
    case vk::Format::eR8G8B8Unorm:
    case vk::Format::eB8G8R8Unorm:
        return 24;
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eB8G8R8A8Unorm:
        return 32;
    case vk::Format::eBc1RgbaUnormBlock:
        return 4;
    default:
        Details::ThrowStream("Unsupported VkFormat (only 32bit color (RGBA), 24bit color (RGB), 8bit grayscale, and "
                             "BC1 (cubemap) are supported): ")
            << Vulkan::formatName(format);
    }
}

uint64_t textureLayerBytes(vk::Format format, glm::ivec2 size)
{
    const uint64_t width = uint32_t(size.x);
    const uint64_t height = uint32_t(size.y);
    if (format == vk::Format::eBc1RgbaUnormBlock)
        return ((width + 3) / 4) * ((height + 3) / 4) * 8;
    return width * height * pixelDepthBits(format) / 8;
}

void VulkanTexture::uploadTextureData(const void* data, uint64_t bytes, glm::ivec2 size, uint32_t layers,
                                      vk::Format format)
{
    try {
        if (bytes < stagingSize_)
            Details::ThrowStream("texel data too short: ") << bytes << " < " << stagingSize_;
        const auto& backend = static_cast<const VulkanBackend&>(*this->backend());
        const vk::Device device = backend.device();
        const vk::Image image = owned_.image.get();
        // The barriers refuse some (format, layers) pairs while recording; asking first means no
        // slot's fence is ever reset without a submission that signals it again.
        (void)Vulkan::layoutBarrier(Vulkan::LayoutTransition::ToTransfer, image, format, layers);
        Vulkan::uploadTextureData(device, staging_->deviceMemory(), stagingSize_, data);
        const uint32_t graphics = backend.queueFamilyIndices().graphicsFamily;
        const uint32_t transfer = backend.queueFamilyIndices().transferFamily;
        vk::Fence waitFor;
        if (graphics == transfer) {
            const auto [commandBuffer, fence, semaphore] = backend.transferCommandBuffer();
            (void)semaphore;
            Vulkan::ResetFence reset(device, backend.transferQueue(), fence);
            Vulkan::transferTextureData(staging_->buffer(), graphics, graphics, backend.transferQueue(), commandBuffer,
                                        image, size.x, size.y, layers, format, nullptr, fence);
            reset.submitted();
            waitFor = fence;
        } else {
            // Not reachable on a single-family device: the transfer queue releases the image,
            // the graphics queue acquires it after the semaphore, and only its fence is waited on.
            const auto [transferBuffer, transferFence, semaphore] = backend.transferCommandBuffer();
            (void)transferFence;
            Vulkan::transferTextureData(staging_->buffer(), transfer, graphics, backend.transferQueue(),
                                        transferBuffer, image, size.x, size.y, layers, format, semaphore, nullptr);
            const auto [graphicsBuffer, graphicsFence] = backend.graphicsCommandBuffer();
            // Should the acquire not be submitted, the batch that signals the fence in its place
            // takes the transfer's signal, which the slot's next transfer would meet again.
            Vulkan::ResetFence reset(device, backend.graphicsQueue(), graphicsFence, semaphore,
                                     vk::PipelineStageFlagBits::eTransfer);
            Vulkan::acquireTextureDataOwnership(transfer, graphics, backend.graphicsQueue(), graphicsBuffer,
                                                graphicsFence, image, format, layers, semaphore,
                                                vk::PipelineStageFlagBits::eTransfer);
            reset.submitted();
            waitFor = graphicsFence;
        }
        const vk::Result waited = device.waitForFences(waitFor, VK_TRUE, UINT64_MAX);
        (void)waited; // success or time-out; any other result has thrown
    } catch (...) {
        Details::ThrowStream("VulkanBackend: ") << CurrentExceptionMessage();
    }
}

} // namespace Veyr
