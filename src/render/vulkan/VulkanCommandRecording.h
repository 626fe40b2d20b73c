// Ends a command buffer when its recording scope closes, however it closes.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <vulkan/vulkan.hpp>

namespace Veyr {
namespace Vulkan {

// The end of a recording runs also while an exception leaves it, so no buffer stays open. A
// failure to end cannot be thrown from here (it may run during unwinding): it is logged at
// Error, and the buffer's next begin (or the submit) reports the trouble.
class VEYR_EXPORT CommandBufferRecording {
public:
    // Begins with ONE_TIME_SUBMIT; the rings' pools let a used buffer be begun again.
    explicit CommandBufferRecording(vk::CommandBuffer commandBuffer);
    ~CommandBufferRecording();
    CommandBufferRecording(const CommandBufferRecording&) = delete;
    CommandBufferRecording& operator=(const CommandBufferRecording&) = delete;

    // Ends the recording now, throwing the binding's error ("vk::CommandBuffer::end") on
    // failure; the guard then has nothing left to do. For recordings whose normal path reports
    // a failed end to the caller.
    void end();

private:
    vk::CommandBuffer commandBuffer_;
    bool ended_ = false;
};

} // namespace Vulkan
} // namespace Veyr
