// The choices of the own-device set-up (layers, extensions, physical device, queue families),
// as pure functions over what Vulkan enumerated, so that every branch can be tried without a
// driver that offers it.
#pragma once

#include "render/vulkan/VulkanBackend.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Veyr {
namespace Vulkan {

using Names = std::vector<const char*>;

extern const Names validationLayers;
extern const Names oldValidationLayers;
extern const Names requiredExtensions;
extern const Names directModeExtensions;
extern const Names debugExtensions;
extern const Names requiredDeviceExtensions;

// The requested names split into (found, missing) by exact equality, each in request order.
std::pair<std::vector<std::string>, std::vector<std::string>> toFoundAndMissing(const std::vector<std::string>& offered,
                                                                                const Names& requested);

// The layers to enable: none without validation; else the Khronos layer, or the LunarG set,
// each missing name logged at Error; throws when both are incomplete.
Names chooseVulkanLayers(bool validation, const std::vector<std::string>& offeredLayers);

// The instance extensions; each missing one logged at Error before it throws.
Names chooseInstanceExtensions(bool validation, bool directMode, const std::vector<std::string>& offeredExtensions);

// What the physical-device choice reads of one device.
struct PhysicalDeviceCandidate {
    std::vector<std::string> extensions;
    std::vector<vk::QueueFamilyProperties> families;
};

// (index of the chosen device, its graphics family): the first device, in enumeration order,
// with VK_KHR_swapchain and a graphics family.
std::pair<size_t, uint32_t> choosePhysicalDevice(const std::vector<PhysicalDeviceCandidate>& devices);

// The queue families given the device's families, the graphics family found with the device
// and, when there is a surface, which families can present to it (empty: no surface).
// `deviceText` names the device in the transfer-family failure.
VulkanQueueFamilyIndices chooseQueueFamilies(const std::vector<vk::QueueFamilyProperties>& families,
                                             uint32_t graphicsFamily, const std::vector<bool>& presents,
                                             bool hasSurface, const std::string& deviceText);

// The distinct families that get one queue each, ascending.
std::vector<uint32_t> deviceQueueFamilies(const VulkanQueueFamilyIndices& families);

// The one feature the device is created with; throws when BC compression is missing.
vk::PhysicalDeviceFeatures chooseDeviceFeatures(const vk::PhysicalDeviceFeatures& offered);

} // namespace Vulkan
} // namespace Veyr
