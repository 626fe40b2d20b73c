// The direct-mode entry points the two X units reach (real ones unless a test put fakes in)
// and the display-plane surface description they share.
#include "render/vulkan/VulkanDirectMode.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "render/vulkan/VulkanExts.h"

namespace Veyr {

VulkanDirectModeEntryPoints VulkanDirectModeEntryPoints::real()
{
    VulkanDirectModeEntryPoints table;
    table.getInstanceProcAddr = [](vk::Instance instance, const char* name) {
        return vkGetInstanceProcAddr(static_cast<VkInstance>(instance), name);
    };
    table.findDisplay = [](vk::PhysicalDevice physicalDevice, const std::string& prefix) {
        return getVulkanSurfaceInfoFromEDID(physicalDevice, prefix);
    };
    table.releaseDisplay = [](vk::PhysicalDevice physicalDevice, vk::DisplayKHR display) {
        // The binding's call by name, which reaches the library's own forwarder; its enhanced
        // form drops the result, so the result is checked here as the binding would.
        const VkResult result =
            vkReleaseDisplayEXT(static_cast<VkPhysicalDevice>(physicalDevice), static_cast<VkDisplayKHR>(display));
        vk::resultCheck(vk::Result(result), "vk::PhysicalDevice::releaseDisplayEXT");
    };
    return table;
}

VulkanDirectModeEntryPoints& vulkanDirectModeEntryPoints()
{
    static VulkanDirectModeEntryPoints table = VulkanDirectModeEntryPoints::real();
    return table;
}

namespace Vulkan {

vk::DisplaySurfaceCreateInfoKHR displayPlaneSurfaceInfo(const VulkanSurfaceInfo& info, XUnit unit)
{
    // The two units differ here, and both orders are kept: XCB asks for (height, width).
    const vk::Extent2D extent = unit == XUnit::Xlib ? vk::Extent2D(info.extent.width, info.extent.height)
                                                    : vk::Extent2D(info.extent.height, info.extent.width);
    return vk::DisplaySurfaceCreateInfoKHR({}, info.displayMode, info.plane.planeIndex, info.plane.stackIndex,
                                           vk::SurfaceTransformFlagBitsKHR::eIdentity, 0.0f,
                                           vk::DisplayPlaneAlphaFlagBitsKHR::eOpaque, extent);
}

std::function<void()> displayRelease(vk::PhysicalDevice physicalDevice, vk::DisplayKHR display)
{
    // Taken now: the release must reach what acquired the display, even if the table changes
    // before the backend goes.
    auto release = vulkanDirectModeEntryPoints().releaseDisplay;
    return [release = std::move(release), physicalDevice, display]() {
        try {
            release(physicalDevice, display);
        } catch (...) {
            Log(LogLevel::Error) << "VulkanBackend: failed to release the display "
                                 << reinterpret_cast<const void*>(static_cast<VkDisplayKHR>(display)) << ": "
                                 << CurrentExceptionMessage();
        }
    };
}

DirectModePlan prepareDirectModeSurface(vk::PhysicalDevice physicalDevice, VulkanBackendResources& resources,
                                        XUnit unit)
{
    const VulkanSurfaceInfo info = vulkanDirectModeEntryPoints().findDisplay(physicalDevice, "VEYR");
    resources.display = info.display;
    Log(LogLevel::Debug) << "Display: " << reinterpret_cast<const void*>(static_cast<VkDisplayKHR>(info.display));
    Log(LogLevel::Debug) << "DisplayMode: "
                         << reinterpret_cast<const void*>(static_cast<VkDisplayModeKHR>(info.displayMode));
    // Before the acquisition, and kept when it fails: the release runs at destruction either way.
    resources.releaseDisplay = CleanupAction(displayRelease(physicalDevice, info.display));
    return DirectModePlan{info.display, displayPlaneSurfaceInfo(info, unit)};
}

} // namespace Vulkan

} // namespace Veyr
