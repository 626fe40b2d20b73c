// The scope of one command-buffer recording.
#include "render/vulkan/VulkanCommandRecording.h"

#include "common/Log.h"

namespace Veyr {
namespace Vulkan {

CommandBufferRecording::CommandBufferRecording(vk::CommandBuffer commandBuffer) : commandBuffer_(commandBuffer)
{
    commandBuffer_.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
}

void CommandBufferRecording::end()
{
    ended_ = true;
    commandBuffer_.end();
}

CommandBufferRecording::~CommandBufferRecording()
{
    if (ended_)
        return;
    // Called through the C entry point so that a failure comes back as a result, not as an
    // exception out of a destructor.
    const VkResult result = vkEndCommandBuffer(static_cast<VkCommandBuffer>(commandBuffer_));
    if (result != VK_SUCCESS)
        Log(LogLevel::Error) << "vk::CommandBuffer::end: " << vk::to_string(static_cast<vk::Result>(result));
}

} // namespace Vulkan
} // namespace Veyr
