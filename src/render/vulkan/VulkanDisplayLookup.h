// Finding the headset panel among a physical device's Vulkan displays (VK_KHR_display): the
// display, the plane that can show it and its first mode. Every step is logged at Debug, so a
// failed start shows each display, plane and mode the driver offered.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Veyr {

struct VEYR_EXPORT VulkanDisplayPlane {
    uint32_t planeIndex = 0;
    uint32_t stackIndex = 0;
};

struct VEYR_EXPORT VulkanSurfaceInfo {
    vk::DisplayKHR display;
    vk::DisplayModeKHR displayMode; // the display's first mode
    VulkanDisplayPlane plane;
    vk::Extent2D extent; // the first mode's visible region
};

// The five display queries the lookup makes, as one table so that tests can drive the lookup
// over topologies no machine here has. Each answers like its Vulkan command (VK_INCOMPLETE
// included); the real table calls the commands through the loader.
struct VEYR_EXPORT VulkanDisplayQueries {
    VkResult (*displayProperties)(VkPhysicalDevice, uint32_t*, VkDisplayPropertiesKHR*);
    VkResult (*planeProperties)(VkPhysicalDevice, uint32_t*, VkDisplayPlanePropertiesKHR*);
    VkResult (*planeSupportedDisplays)(VkPhysicalDevice, uint32_t, uint32_t*, VkDisplayKHR*);
    VkResult (*modeProperties)(VkPhysicalDevice, VkDisplayKHR, uint32_t*, VkDisplayModePropertiesKHR*);
    VkResult (*planeCapabilities)(VkPhysicalDevice, VkDisplayModeKHR, uint32_t, VkDisplayPlaneCapabilitiesKHR*);

    static const VulkanDisplayQueries& real();
};

// The first display, in the driver's order, whose name starts with the prefix (case-sensitive;
// an empty prefix takes the first display, a display without name never matches). Never
// returns without a display: throws "VulkanBackend: No display props have been found", "...no
// displays have been found", "...No appropriate planeIndex found", "...displayKHR <handle> has
// no available display modes", or the binding's error of a failed query. Exported for the
// runtime's other programs; the library's own direct mode calls it too.
VEYR_EXPORT VulkanSurfaceInfo getVulkanSurfaceInfoFromEDID(vk::PhysicalDevice physicalDevice,
                                                           const std::string& prefix);
VEYR_EXPORT VulkanSurfaceInfo getVulkanSurfaceInfoFromEDID(vk::PhysicalDevice physicalDevice, const std::string& prefix,
                                                           const VulkanDisplayQueries& queries);

} // namespace Veyr
