// Keeping a reset fence from staying unsignalled when its submission never happens.
#include "render/vulkan/VulkanResetFence.h"

#include "common/Log.h"

namespace Veyr {
namespace Vulkan {

ResetFence::ResetFence(vk::Device device, vk::Queue queue, vk::Fence fence, vk::Semaphore consume,
                       vk::PipelineStageFlags consumeStage)
    : queue_(queue), consume_(consume), consumeStage_(consumeStage)
{
    device.resetFences(fence);
    fence_ = fence;
}

ResetFence::~ResetFence()
{
    if (!fence_)
        return;
    // Through the C entry point: a destructor reports the result, it cannot throw it. The empty
    // batch signals after all work submitted to the queue before, as the lost submission would.
    const VkSemaphore wait = consume_;
    const VkPipelineStageFlags stage = static_cast<VkPipelineStageFlags>(consumeStage_);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    if (wait != VK_NULL_HANDLE) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &wait;
        submit.pWaitDstStageMask = &stage;
    }
    const VkResult result = vkQueueSubmit(static_cast<VkQueue>(queue_), 1, &submit, static_cast<VkFence>(fence_));
    if (result != VK_SUCCESS)
        Log(LogLevel::Error) << "VulkanBackend: a reset fence could not be signalled again: "
                             << vk::to_string(static_cast<vk::Result>(result));
}

} // namespace Vulkan
} // namespace Veyr
