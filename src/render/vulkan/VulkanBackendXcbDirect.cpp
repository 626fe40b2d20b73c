// The XCB unit's direct-mode surface on the headset display.
#include "render/vulkan/VulkanBackendXcb.h"

namespace Veyr {

UniqueSurface VulkanBackendXcb::createVulkanDirectModeSurface()
{
    // Not acquired yet: without a surface the backend is built, but not presentable.
    return UniqueSurface();
}

} // namespace Veyr
