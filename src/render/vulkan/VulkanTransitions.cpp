// The barriers of a texture upload, chosen from one table so that the transitions, the tests
// and a later reader all see the same rows.
#include "render/vulkan/VulkanTransitions.h"

#include "common/ThrowStream.h"
#include "render/vulkan/VulkanCommandRecording.h"
#include "render/vulkan/VulkanResetFence.h"

namespace Veyr {
namespace Vulkan {

namespace {

// The shapes the backend uploads: single-layer colour and grey textures, and BC1 cube maps.
bool acceptedShape(vk::Format format, uint32_t layers)
{
    // The 24-bit formats that pixelDepthBits can size are refused here, and so is a right format
    // with the wrong count, such as eR8Unorm with 6 layers or BC1 with 1.
    switch (format) {
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eR8Unorm:
        return layers == 1;
    case vk::Format::eBc1RgbaUnormBlock:
        return layers == 6;
    default:
        return false;
    }
}

vk::ImageSubresourceRange colourLayers(uint32_t layers)
{
    // Mip level 0 only, from layer 0 on: the same texels that copyBufferToImage writes.
    return vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, layers);
}

} // namespace

std::string formatName(vk::Format format)
{
    std::string name = vk::to_string(format);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that drops the number following the word.
    return name.rfind("invalid", 0) == 0 ? "invalid" : name;
}

LayoutBarrier layoutBarrier(LayoutTransition transition, vk::Image image, vk::Format format, uint32_t layers,
                            uint32_t srcFamily, uint32_t dstFamily, VulkanResourceOwnershipOp op)
{
    using Access = vk::AccessFlagBits;
    using Stage = vk::PipelineStageFlagBits;
    using Layout = vk::ImageLayout;
    const bool toTransfer = transition == LayoutTransition::ToTransfer;
    // Checked before anything is built, which lets uploadTextureData call this purely to test a
    // shape and discard the result.
    if (!acceptedShape(format, layers))
        Details::ThrowStream(toTransfer ? "transition to transfer: " : "transition to shaderRO: ")
            << formatName(format);

    LayoutBarrier out;
    out.barrier.image = image;
    out.barrier.subresourceRange = colourLayers(layers);
    // Ignored on both sides means no change of queue family; only a hand-over between differing
    // families replaces these below.
    out.barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    out.barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    if (toTransfer) {
        // An undefined old layout fits whatever layout the image is in, at the price of its
        // contents, which the copy then overwrites. The source access mask stays empty and the
        // top-of-pipe stage waits for no earlier work.
        out.barrier.oldLayout = Layout::eUndefined;
        out.barrier.newLayout = Layout::eTransferDstOptimal;
        out.barrier.dstAccessMask = Access::eTransferWrite;
        out.srcStage = Stage::eTopOfPipe;
        out.dstStage = Stage::eTransfer;
        return out;
    }

    out.barrier.oldLayout = Layout::eTransferDstOptimal;
    out.barrier.newLayout = Layout::eShaderReadOnlyOptimal;
    out.srcStage = Stage::eTransfer;
    // With equal families op is not looked at: one barrier both makes the copy's writes available
    // and shows them to the fragment shader.
    if (srcFamily == dstFamily) {
        out.barrier.srcAccessMask = Access::eTransferWrite;
        out.barrier.dstAccessMask = Access::eShaderRead;
        out.dstStage = Stage::eFragmentShader;
        return out;
    }
    // The two halves of a hand-over carry the same layouts and families; the releasing half
    // makes the writes available, the acquiring half visible to the shaders.
    out.barrier.srcQueueFamilyIndex = srcFamily;
    out.barrier.dstQueueFamilyIndex = dstFamily;
    // The source mask stays empty here because the releasing half covers the writes. The source
    // stage, eTransfer, has to match the stage at which the acquiring submit waits on its
    // semaphore, or the barrier would not be ordered after that wait.
    if (op == VulkanResourceOwnershipOp::Acquire) {
        out.barrier.dstAccessMask = Access::eShaderRead;
        out.dstStage = Stage::eFragmentShader;
    } else {
        // None lands here as well as Release. The destination stage stays at eTransfer because a
        // transfer-only queue does not support the fragment shader stage.
        out.barrier.srcAccessMask = Access::eTransferWrite;
        out.dstStage = Stage::eTransfer;
    }
    return out;
}

void recordLayoutTransition(vk::CommandBuffer commandBuffer, const LayoutBarrier& barrier)
{
    commandBuffer.pipelineBarrier(barrier.srcStage, barrier.dstStage, vk::DependencyFlagBits::eByRegion, {}, {},
                                  barrier.barrier);
}

void transitionImageLayoutToTransfer(vk::CommandBuffer commandBuffer, vk::Image image, vk::Format format,
                                     uint32_t layers)
{
    recordLayoutTransition(commandBuffer, layoutBarrier(LayoutTransition::ToTransfer, image, format, layers));
}

void transitionImageLayoutToShaderReadonly(vk::CommandBuffer commandBuffer, vk::Image image, vk::Format format,
                                           uint32_t layers, uint32_t srcFamily, uint32_t dstFamily,
                                           VulkanResourceOwnershipOp op)
{
    recordLayoutTransition(commandBuffer, layoutBarrier(LayoutTransition::ToShaderReadOnly, image, format, layers,
                                                        srcFamily, dstFamily, op));
}

void copyBufferToImage(vk::CommandBuffer commandBuffer, vk::Buffer buffer, uint64_t bufferOffset, vk::Image image,
                       uint32_t width, uint32_t height, uint32_t layers)
{
    // The two zeros after the offset are row length and image height, meaning compact rows. The
    // extent is in texels even for BC1: a 256 x 256 cube face takes 64 x 64 blocks of 8 bytes,
    // 32768 in all, so layer 2 is read from bufferOffset + 65536.
    const vk::BufferImageCopy region(bufferOffset, 0, 0,
                                     vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, layers),
                                     vk::Offset3D(0, 0, 0), vk::Extent3D(width, height, 1));
    // The layout named here must already hold, so transitionImageLayoutToTransfer has to be
    // recorded first.
    commandBuffer.copyBufferToImage(buffer, image, vk::ImageLayout::eTransferDstOptimal, region);
}

void copyBufferToBuffer(vk::CommandBuffer commandBuffer, vk::Buffer src, uint64_t srcOffset, vk::Buffer dst,
                        uint64_t dstOffset, uint64_t size)
{
    commandBuffer.copyBuffer(src, dst, vk::BufferCopy(srcOffset, dstOffset, size));
}

void submitWithFence(vk::Device device, vk::Queue queue, vk::CommandBuffer commandBuffer, vk::Fence fence)
{
    // A fence must be unsignalled when it is handed to a submit, so the reset comes first.
    ResetFence reset(device, queue, fence);
    queue.submit(vk::SubmitInfo({}, {}, commandBuffer), fence);
    // Reached only if the submit returned; an exception skips it, and the guard then knows the
    // fence is still unsignalled.
    reset.submitted();
}

void acquireTextureDataOwnership(uint32_t srcFamily, uint32_t dstFamily, vk::Queue queue,
                                 vk::CommandBuffer commandBuffer, vk::Fence fence, vk::Image image,
                                 vk::Format format, uint32_t layers, vk::Semaphore waitSemaphore,
                                 vk::PipelineStageFlags waitStage)
{
    {
        // The inner block ends the recording object's life before the submit below.
        CommandBufferRecording recording(commandBuffer);
        // The families must be passed in the releasing half's order, source first, although this
        // runs on the destination's queue.
        transitionImageLayoutToShaderReadonly(commandBuffer, image, format, layers, srcFamily, dstFamily,
                                              VulkanResourceOwnershipOp::Acquire);
        // A buffer that failed to end is not submitted: the failure leaves from here.
        recording.end();
    }
    // The fence is not reset here, unlike in submitWithFence: uploadTextureData holds a ResetFence
    // around this call that also covers a failure while recording.
    queue.submit(vk::SubmitInfo(waitSemaphore, waitStage, commandBuffer), fence);
}

} // namespace Vulkan
} // namespace Veyr
