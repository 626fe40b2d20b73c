// The set-up's choices over enumerated properties; the calls that enumerate them are in
// VulkanBackendSetup.cpp.
#include "render/vulkan/VulkanDeviceChoice.h"

#include "common/Log.h"
#include "common/ThrowStream.h"

#include <algorithm>

namespace Veyr {
namespace Vulkan {

// Picks the layers, extensions, physical device, queue families and features for a Vulkan set-up
// from lists the caller has already enumerated. Names are matched through toFoundAndMissing or
// offers, and a requirement that cannot be met ends in a throw. The device choice yields a
// graphics family that chooseQueueFamilies takes as its starting point and may replace;
// deviceQueueFamilies then reduces the result to distinct indices. Nothing is remembered between
// calls: the functions share just the constant name lists, whose entries are string literals, so
// the pointers in a returned list stay valid.
const Names validationLayers{"VK_LAYER_KHRONOS_validation"};
// Accepted as a whole or not at all: one absent name of the three rules the set out.
const Names oldValidationLayers{"VK_LAYER_LUNARG_standard_validation", "VK_LAYER_LUNARG_parameter_validation",
                                "VK_LAYER_LUNARG_core_validation"};
// VK_KHR_get_physical_device_properties2 is what VK_KHR_external_memory_capabilities (and the
// device's dedicated allocation) rest on: an API 1.0 instance without it is refused by the layer.
const Names requiredExtensions{"VK_KHR_surface", "VK_KHR_xcb_surface", "VK_KHR_xlib_surface",
                               "VK_KHR_external_memory_capabilities", "VK_KHR_get_physical_device_properties2"};
const Names directModeExtensions{"VK_KHR_display", "VK_EXT_direct_mode_display", "VK_EXT_acquire_xlib_display"};
// The order is the preference, and chooseInstanceExtensions picks by index, so at most one of the
// two is enabled.
const Names debugExtensions{"VK_EXT_debug_utils", "VK_EXT_debug_report"};
// Exported images are dedicated allocations, which need the last two on an API 1.0 device.
const Names requiredDeviceExtensions{"VK_KHR_swapchain", "VK_KHR_external_memory", "VK_KHR_external_memory_fd",
                                     "VK_KHR_dedicated_allocation", "VK_KHR_get_memory_requirements2"};

std::pair<std::vector<std::string>, std::vector<std::string>> toFoundAndMissing(const std::vector<std::string>& offered,
                                                                                const Names& requested)
{
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const char* name : requested) {
        // Comparing a std::string with a const char* compares the text, not the pointer. A name
        // requested twice is also reported twice.
        const bool found = std::find(offered.begin(), offered.end(), name) != offered.end();
        (found ? out.first : out.second).emplace_back(name);
    }
    return out;
}

namespace {

bool offers(const std::vector<std::string>& offered, const char* name)
{
    return std::find(offered.begin(), offered.end(), name) != offered.end();
}

bool hasGraphics(const vk::QueueFamilyProperties& family)
{
    return bool(family.queueFlags & vk::QueueFlagBits::eGraphics);
}

} // namespace

Names chooseVulkanLayers(bool validation, const std::vector<std::string>& offeredLayers)
{
    if (!validation)
        return {};
    // The newer layer is tried first. With just the three LunarG layers offered, the first pass
    // logs the Khronos name as missing and the second returns the old set, so an Error line here
    // does not by itself mean that the choice failed.
    for (const Names* candidates : {&validationLayers, &oldValidationLayers}) {
        const auto missing = toFoundAndMissing(offeredLayers, *candidates).second;
        if (missing.empty())
            return *candidates;
        for (const auto& name : missing)
            Log(LogLevel::Error) << "VulkanBackend: validation layer missing: " << name;
    }
    Details::ThrowStream("Validation layers requested but some are not available");
}

Names chooseInstanceExtensions(bool validation, bool directMode, const std::vector<std::string>& offeredExtensions)
{
    Names list = requiredExtensions;
    if (directMode)
        list.insert(list.end(), directModeExtensions.begin(), directModeExtensions.end());
    // The check covers the direct-mode names too, because they were appended first; without
    // directMode their absence is not noticed.
    const auto missing = toFoundAndMissing(offeredExtensions, list).second;
    if (!missing.empty()) {
        for (const auto& name : missing)
            Log(LogLevel::Error) << "VulkanBackend: instance extension missing: " << name;
        Details::ThrowStream("Required instance extensions are missing");
    }
    // Checked apart from the required names because either extension will do; adding both to the
    // list above would refuse a driver that offers one of them.
    if (validation) {
        if (offers(offeredExtensions, debugExtensions[0]))
            list.push_back(debugExtensions[0]);
        else if (offers(offeredExtensions, debugExtensions[1]))
            list.push_back(debugExtensions[1]);
        else
            Details::ThrowStream("Could not setup debug callback for validation layer");
    }
    return list;
}

std::pair<size_t, uint32_t> choosePhysicalDevice(const std::vector<PhysicalDeviceCandidate>& devices)
{
    Log(LogLevel::Debug) << "VulkanBackend: N vulkan capable physical devices: " << uint64_t(devices.size());
    if (devices.empty())
        Details::ThrowStream("No vulkan capable device has been found");
    for (size_t d = 0; d < devices.size(); ++d) {
        if (!offers(devices[d].extensions, "VK_KHR_swapchain"))
            continue;
        const auto& families = devices[d].families;
        // The lowest graphics family wins, whether or not it can present; chooseQueueFamilies
        // settles that later. If device 0 lacks the swapchain extension and device 1 has a
        // transfer family followed by a graphics family, the result is {1, 1}.
        for (uint32_t i = 0; i < families.size(); ++i)
            if (hasGraphics(families[i]))
                return {d, i};
    }
    Details::ThrowStream("No vulkan capable device supports graphics");
}

VulkanQueueFamilyIndices chooseQueueFamilies(const std::vector<vk::QueueFamilyProperties>& families,
                                             uint32_t graphicsFamily, const std::vector<bool>& presents,
                                             bool hasSurface, const std::string& deviceText)
{
    VulkanQueueFamilyIndices out;
    out.graphicsFamily = graphicsFamily;
    // Stays at this marker when there is no surface, and deviceQueueFamilies then leaves it out.
    out.presentationFamily = kNoQueueFamily;
    if (hasSurface) {
        if (families.empty())
            Details::ThrowStream("No vulkan capable device supports presentation");
        bool chosen = false;
        uint32_t remembered = kNoQueueFamily;
        // Looks for one family that both draws and presents, which may move graphicsFamily off the
        // value passed in. With graphicsFamily 0 and presenters 1 (compute) and 2 (graphics), 1 is
        // remembered, then 2 becomes both families. If 2 had no graphics either, graphics would
        // stay 0 and presentation would be 2.
        for (uint32_t i = 0; i < families.size() && !chosen; ++i) {
            // A presents list shorter than families counts as unable to present for the rest,
            // which also keeps the index in range.
            if (i >= presents.size() || !presents[i])
                continue;
            if (i == out.graphicsFamily || hasGraphics(families[i])) {
                out.graphicsFamily = out.presentationFamily = i;
                chosen = true;
            } else {
                remembered = i; // the last non-graphics presenter wins
            }
        }
        if (!chosen) {
            if (remembered == kNoQueueFamily)
                Details::ThrowStream("No vulkan capable device supports presentation");
            out.presentationFamily = remembered;
        }
    }
    const vk::QueueFlags mask = vk::QueueFlagBits::eGraphics | vk::QueueFlagBits::eTransfer;
    uint32_t transfer = kNoQueueFamily;
    // The first pass wants transfer without graphics; masking ignores other bits, so a compute and
    // transfer family qualifies. The second pass runs if that found nothing and takes the first
    // family with the transfer bit, which may equal the graphics family.
    for (uint32_t i = 0; i < families.size() && transfer == kNoQueueFamily; ++i)
        if ((families[i].queueFlags & mask) == vk::QueueFlagBits::eTransfer)
            transfer = i;
    for (uint32_t i = 0; i < families.size() && transfer == kNoQueueFamily; ++i)
        if (families[i].queueFlags & vk::QueueFlagBits::eTransfer)
            transfer = i;
    if (transfer == kNoQueueFamily)
        Details::ThrowStream("Could not find transfer queue on physical device: ") << deviceText;
    out.transferFamily = transfer;
    return out;
}

std::vector<uint32_t> deviceQueueFamilies(const VulkanQueueFamilyIndices& families)
{
    std::vector<uint32_t> out{families.graphicsFamily, families.transferFamily};
    if (families.presentationFamily != kNoQueueFamily)
        out.push_back(families.presentationFamily);
    // Vulkan rejects a device whose queue infos repeat a family, and std::unique drops adjacent
    // repeats alone, so the sort must come first: graphics 0, transfer 1, presentation 0 gives 0,
    // 0, 1 and then 0, 1.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

vk::PhysicalDeviceFeatures chooseDeviceFeatures(const vk::PhysicalDeviceFeatures& offered)
{
    if (!offered.textureCompressionBC)
        Details::ThrowStream("Physical device is incapable of handling BC compressed texture (skybox)");
    // Starts with all features off, so an offered feature stays disabled unless it is set here.
    vk::PhysicalDeviceFeatures features;
    features.textureCompressionBC = VK_TRUE;
    return features;
}

} // namespace Vulkan
} // namespace Veyr
