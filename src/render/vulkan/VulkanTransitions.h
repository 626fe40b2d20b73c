// Layout transitions of a texture upload, the queue-family hand-over that may go with them,
// the two copy commands and the fenced submit. Nothing here keeps state or makes objects.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <string>

namespace Veyr {
namespace Vulkan {

// The part an image barrier plays in moving an image between queue families. Release and
// Acquire only mean something when the two family indices differ.
enum class VulkanResourceOwnershipOp : int32_t { None = 0, Release = 1, Acquire = 2 };

// Which of the two transitions a barrier belongs to.
enum class LayoutTransition { ToTransfer, ToShaderReadOnly };

// One barrier as recorded: the image barrier with the stages it sits between.
struct VEYR_EXPORT LayoutBarrier {
    vk::ImageMemoryBarrier barrier;
    vk::PipelineStageFlags srcStage;
    vk::PipelineStageFlags dstStage;
};

// The format's name as the binding spells it ("R8G8B8A8Unorm"), or "invalid" for a value it
// does not name (the binding would write the number, which would make error texts vary).
VEYR_EXPORT std::string formatName(vk::Format format);

// The barrier of a transition. Refuses every (format, layer count) pair but the four texture
// shapes the backend uploads, with "transition to transfer: " or "transition to shaderRO: " and
// the format's name. The family indices and op matter only to ToShaderReadOnly.
VEYR_EXPORT LayoutBarrier layoutBarrier(LayoutTransition transition, vk::Image image, vk::Format format, uint32_t layers,
                                        uint32_t srcFamily = VK_QUEUE_FAMILY_IGNORED,
                                        uint32_t dstFamily = VK_QUEUE_FAMILY_IGNORED,
                                        VulkanResourceOwnershipOp op = VulkanResourceOwnershipOp::None);

// Records the barrier of layoutBarrier; a refused shape records nothing.
VEYR_EXPORT void recordLayoutTransition(vk::CommandBuffer commandBuffer, const LayoutBarrier& barrier);

// From a discardable layout to TRANSFER_DST_OPTIMAL (row T).
VEYR_EXPORT void transitionImageLayoutToTransfer(vk::CommandBuffer commandBuffer, vk::Image image, vk::Format format,
                                                 uint32_t layers);
// From TRANSFER_DST_OPTIMAL to SHADER_READ_ONLY_OPTIMAL (rows S1, S2, S3).
VEYR_EXPORT void transitionImageLayoutToShaderReadonly(vk::CommandBuffer commandBuffer, vk::Image image, vk::Format format,
                                                       uint32_t layers, uint32_t srcFamily, uint32_t dstFamily,
                                                       VulkanResourceOwnershipOp op);

// One region: tightly packed texels from the offset, layers 0 to layers - 1, in
// TRANSFER_DST_OPTIMAL. Never throws.
VEYR_EXPORT void copyBufferToImage(vk::CommandBuffer commandBuffer, vk::Buffer buffer, uint64_t bufferOffset,
                                   vk::Image image, uint32_t width, uint32_t height, uint32_t layers);
VEYR_EXPORT void copyBufferToBuffer(vk::CommandBuffer commandBuffer, vk::Buffer src, uint64_t srcOffset,
                                    vk::Buffer dst, uint64_t dstOffset, uint64_t size);

// Resets the fence and submits the ended command buffer with it; does not wait. A refused
// submit leaves the fence signalled by an empty batch in its place (ResetFence).
VEYR_EXPORT void submitWithFence(vk::Device device, vk::Queue queue, vk::CommandBuffer commandBuffer, vk::Fence fence);

// Records and submits the acquiring half of a hand-over between families (or, with equal
// families, the plain transition to shader-read), waiting on the semaphore at waitStage. The
// fence must already be reset; nothing waits for it here. A failed end throws
// ("vk::CommandBuffer::end") and nothing is submitted.
VEYR_EXPORT void acquireTextureDataOwnership(uint32_t srcFamily, uint32_t dstFamily, vk::Queue queue,
                                             vk::CommandBuffer commandBuffer, vk::Fence fence, vk::Image image,
                                             vk::Format format, uint32_t layers, vk::Semaphore waitSemaphore,
                                             vk::PipelineStageFlags waitStage);

} // namespace Vulkan
} // namespace Veyr
