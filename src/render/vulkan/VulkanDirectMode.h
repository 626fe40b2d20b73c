// What the direct-mode surfaces of the two X units share: the calls they make outside the
// library, gathered in one table (real by default; tests fill it with fakes where the machine
// has no display a driver can take over), and the display-plane surface description.
#pragma once

#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanDisplayLookup.h"

#include <vulkan/vulkan.hpp>

#include <functional>
#include <string>

namespace Veyr {

struct VulkanDirectModeEntryPoints {
    // Looks up the units' instance entry points (vkAcquireXlibDisplayEXT,
    // vkGetRandROutputDisplayEXT) while a backend is set up.
    std::function<PFN_vkVoidFunction(vk::Instance, const char*)> getInstanceProcAddr;
    // The headset display, its plane and first mode (getVulkanSurfaceInfoFromEDID).
    std::function<VulkanSurfaceInfo(vk::PhysicalDevice, const std::string&)> findDisplay;
    // Gives the display back (vkReleaseDisplayEXT); throws the binding's error on failure.
    std::function<void(vk::PhysicalDevice, vk::DisplayKHR)> releaseDisplay;

    static VulkanDirectModeEntryPoints real();
};

// The process-wide table the units read. Change it only while no backend is being built.
VulkanDirectModeEntryPoints& vulkanDirectModeEntryPoints();

namespace Vulkan {

enum class XUnit { Xcb, Xlib };

// The display-plane surface on the first mode: identity transform, global alpha 0, opaque;
// imageExtent (width, height) for Xlib and (height, width) for XCB.
vk::DisplaySurfaceCreateInfoKHR displayPlaneSurfaceInfo(const VulkanSurfaceInfo& info, XUnit unit);

// What gives the display back when the backend goes: the table's releaseDisplay as it is now,
// with the device and display. It runs where nothing may be thrown, so a failure is logged at
// Error instead.
std::function<void()> displayRelease(vk::PhysicalDevice physicalDevice, vk::DisplayKHR display);

// The steps both units take before the acquisition: the headset display found (throws when there
// is none), kept in the resources and logged, its release installed (so that it runs at
// destruction even when the acquisition then fails), and the surface description made.
struct DirectModePlan {
    vk::DisplayKHR display;
    vk::DisplaySurfaceCreateInfoKHR surfaceInfo;
};
DirectModePlan prepareDirectModeSurface(vk::PhysicalDevice physicalDevice, VulkanBackendResources& resources,
                                        XUnit unit);

} // namespace Vulkan

} // namespace Veyr
