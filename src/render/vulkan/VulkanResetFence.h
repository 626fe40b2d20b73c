// A fence of a command ring's slot between its reset and the submission that signals it again.
#pragma once

#include <vulkan/vulkan.hpp>

namespace Veyr {
namespace Vulkan {

// Resets the fence at construction. Until submitted() says that a submission carrying the fence
// was accepted, the destructor signals it again with an empty batch on the queue (waiting on the
// given semaphore, when there is one, so that a signal meant for the failed step is consumed):
// a begin, end or submit that fails after the reset must not leave the fence unsignalled, or the
// next user of the slot and every wait for all slots would wait for ever. Should even the empty
// batch be refused, the failure is logged at Error. Used on the thread that holds the slot.
class ResetFence {
public:
    ResetFence(vk::Device device, vk::Queue queue, vk::Fence fence, vk::Semaphore consume = {},
               vk::PipelineStageFlags consumeStage = vk::PipelineStageFlagBits::eAllCommands);
    ~ResetFence();
    ResetFence(const ResetFence&) = delete;
    ResetFence& operator=(const ResetFence&) = delete;

    // Call right after the submission with the fence returned.
    void submitted() { fence_ = nullptr; }

private:
    vk::Queue queue_;
    vk::Fence fence_;
    vk::Semaphore consume_;
    vk::PipelineStageFlags consumeStage_;
};

} // namespace Vulkan
} // namespace Veyr
