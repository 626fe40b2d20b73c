// The headset display lookup over the driver's displays, planes and modes. Every list is
// logged whole before anything is chosen from it, so that a failed start shows what was offered.
#include "render/vulkan/VulkanDisplayLookup.h"

#include "common/Log.h"
#include "common/ThrowStream.h"

#include <cstring>

namespace Veyr {

namespace {

// The two overloads need the handle types to be distinct, which holds where the Vulkan headers
// define them as pointers to different opaque structs, as on 64-bit targets. The result is an
// identifier for log and error texts and is never dereferenced.
const void* handleText(VkDisplayKHR display) { return reinterpret_cast<const void*>(display); }
const void* handleText(VkDisplayModeKHR mode) { return reinterpret_cast<const void*>(mode); }

// The two-call enumeration as the binding runs it: ask for the count, fetch, and start again
// while the driver answers VK_INCOMPLETE (the list grew in between). Any other failure throws
// the binding's error under the binding's name of the call.
template <class T, class Fetch>
std::vector<T> enumerate(Fetch&& fetch, const char* callName)
{
    // Declared outside the loop, so a retry reuses the storage. Elements left from an incomplete
    // attempt are overwritten or cut off by the final resize.
    std::vector<T> items;
    uint32_t count = 0;
    VkResult result;
    do {
        // With a null output pointer the command only reports how many entries exist. Each retry
        // asks again, so the next fetch has room for a list that has grown.
        result = fetch(&count, nullptr);
        // An empty list skips the fetch and leaves the loop with VK_SUCCESS, so callers get an
        // empty vector rather than an exception and must test for it themselves.
        if (result == VK_SUCCESS && count > 0) {
            items.resize(count);
            result = fetch(&count, items.data());
        }
    } while (result == VK_INCOMPLETE);
    vk::resultCheck(vk::Result(result), callName);
    // The fetch stores in count how many entries it really wrote. If 3 were announced and 2
    // delivered, this drops the third, value-initialised element.
    items.resize(count);
    return items;
}

// The case-sensitive prefix test; a display the driver left without a name cannot be compared,
// so it never matches, not even the empty prefix.
bool nameStartsWith(const char* name, const std::string& prefix)
{
    // Only the first prefix.size() characters are compared: prefix "ABC" matches "ABC-1", while
    // the name "AB" fails at its terminator. An empty prefix compares nothing and so matches any
    // name that is not null.
    return name != nullptr && std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
}

// The lowest plane index that lists the display, with that plane's current stack index.
VulkanDisplayPlane getVulkanDisplayPlane(VkPhysicalDevice physicalDevice, VkDisplayKHR display,
                                         const VulkanDisplayQueries& queries)
{
    // The order must stay as delivered, because an element's position in this vector is the plane
    // index passed to the later queries.
    const auto planes = enumerate<VkDisplayPlanePropertiesKHR>(
        [&](uint32_t* count, VkDisplayPlanePropertiesKHR* out) {
            return queries.planeProperties(physicalDevice, count, out);
        },
        "vk::PhysicalDevice::getDisplayPlanePropertiesKHR");
    Log(LogLevel::Debug) << "VulkanBackend: Got " << planes.size() << " display plane props";
    if (planes.empty())
        Details::ThrowStream(
            "VulkanBackend: bug in VulkanSDK? (Physical device must support at least 1 display plane property per spec)");
    for (const auto& plane : planes)
        Log(LogLevel::Debug) << "VulkanBackend: PlaneProp" << ": display:" << handleText(plane.currentDisplay)
                             << ", stackIndex:" << plane.currentStackIndex;
    // Ascending order with a return on the first hit is what yields the lowest index. A plane that
    // supports no displays is simply passed over, but a failed query ends the whole search.
    for (uint32_t i = 0; i < planes.size(); ++i) {
        Log(LogLevel::Debug) << "VulkanBackend: planeIndex:" << i
                             << ", display plane prop: currentDisplay:" << handleText(planes[i].currentDisplay)
                             << ", currentStackIndex:" << planes[i].currentStackIndex;
        const auto supported = enumerate<VkDisplayKHR>(
            [&](uint32_t* count, VkDisplayKHR* out) {
                return queries.planeSupportedDisplays(physicalDevice, i, count, out);
            },
            "vk::PhysicalDevice::getDisplayPlaneSupportedDisplaysKHR");
        Log(LogLevel::Debug) << "VulkanBackend: found " << supported.size() << " supported disdplays";
        for (VkDisplayKHR candidate : supported) {
            Log(LogLevel::Debug) << "VulkanBackend: supported displayKHRs for planeIndex:" << i
                                 << ", displayKHR: " << handleText(candidate);
            // The list of supported displays alone decides; the plane's currentDisplay is logged
            // but not consulted.
            if (candidate == display) {
                Log(LogLevel::Debug) << "VulkanBackend: setting planeIndex to: " << i;
                // The two numbers are independent: if plane 2 is the first to list the display and
                // its current stack index is 1, the result is {2, 1}.
                return VulkanDisplayPlane{i, planes[i].currentStackIndex};
            }
        }
    }
    Details::ThrowStream("VulkanBackend: No appropriate planeIndex found");
}

// The display's first mode. The plane's capabilities for every mode are only logged, but a
// failed query of any of them still fails the lookup.
VkDisplayModePropertiesKHR getVulkanDisplayModeProperties(VkPhysicalDevice physicalDevice, VkDisplayKHR display,
                                                          const VulkanDisplayPlane& plane,
                                                          const VulkanDisplayQueries& queries)
{
    const auto modes = enumerate<VkDisplayModePropertiesKHR>(
        [&](uint32_t* count, VkDisplayModePropertiesKHR* out) {
            return queries.modeProperties(physicalDevice, display, count, out);
        },
        "vk::PhysicalDevice::getDisplayModePropertiesKHR");
    Log(LogLevel::Debug) << "VulkanBackend: Got " << modes.size() << " display modes";
    // This check also guards the front() call at the end, which is undefined on an empty vector.
    if (modes.empty())
        Details::ThrowStream("VulkanBackend: displayKHR ") << handleText(display) << " has no available display modes";
    for (const auto& mode : modes) {
        const VkDisplayModeParametersKHR& parameters = mode.parameters;
        Log(LogLevel::Debug) << "VulkanBackend: supported mode for displayKHR: " << handleText(display)
                             << ", refreshRate:" << parameters.refreshRate
                             << ", visibleRegion:" << parameters.visibleRegion.width << "x"
                             << parameters.visibleRegion.height;
        // Zeroed afresh for each mode, so no value from the previous mode can show up in this
        // one's log line.
        VkDisplayPlaneCapabilitiesKHR caps{};
        // The query takes the plane index, not the stack index; both are uint32_t, so the compiler
        // would not notice a mix-up.
        vk::resultCheck(vk::Result(queries.planeCapabilities(physicalDevice, mode.displayMode, plane.planeIndex, &caps)),
                        "vk::PhysicalDevice::getDisplayPlaneCapabilitiesKHR");
        // Each group reads minimum position, minimum extent, then maximum position and maximum
        // extent. Minimum 64x64 and maximum 1920x1080, both at the origin, print as
        // "+0+0_64x64__+0+0_1920x1080".
        Log(LogLevel::Debug) << "VulkanBackend: capabilities for the mode " << handleText(mode.displayMode)
                             << ": srcPos/Extents:" << "+" << caps.minSrcPosition.x << "+" << caps.minSrcPosition.y
                             << "_" << caps.minSrcExtent.width << "x" << caps.minSrcExtent.height << "__" << "+"
                             << caps.maxSrcPosition.x << "+" << caps.maxSrcPosition.y << "_"
                             << caps.maxSrcExtent.width << "x" << caps.maxSrcExtent.height
                             << ", dstPos/Extents:" << "+" << caps.minDstPosition.x << "+" << caps.minDstPosition.y
                             << "_" << caps.minDstExtent.width << "x" << caps.minDstExtent.height << "__" << "+"
                             << caps.maxDstPosition.x << "+" << caps.maxDstPosition.y << "_"
                             << caps.maxDstExtent.width << "x" << caps.maxDstExtent.height;
    }
    // Returned by value, since the vector it comes from ends with this function.
    return modes.front();
}

} // namespace

const VulkanDisplayQueries& VulkanDisplayQueries::real()
{
    // Initialised once, on first use, and alive until the program ends, so the returned reference
    // stays valid. The entries are matched to the fields by position; as every field has a
    // different signature, a swapped pair does not compile.
    static const VulkanDisplayQueries queries{
        &vkGetPhysicalDeviceDisplayPropertiesKHR, &vkGetPhysicalDeviceDisplayPlanePropertiesKHR,
        &vkGetDisplayPlaneSupportedDisplaysKHR, &vkGetDisplayModePropertiesKHR, &vkGetDisplayPlaneCapabilitiesKHR};
    return queries;
}

VulkanSurfaceInfo getVulkanSurfaceInfoFromEDID(vk::PhysicalDevice physicalDevice, const std::string& prefix)
{
    return getVulkanSurfaceInfoFromEDID(physicalDevice, prefix, VulkanDisplayQueries::real());
}

// Works in a fixed order: list the displays, pick one by name, find a plane for it, then read its
// modes. Each step needs the previous one's result, and a failure in any of them leaves by
// exception, so no partly filled result is returned.
VulkanSurfaceInfo getVulkanSurfaceInfoFromEDID(vk::PhysicalDevice physicalDevice, const std::string& prefix,
                                               const VulkanDisplayQueries& queries)
{
    // The query table takes the C handle, so the wrapper is converted once here.
    const VkPhysicalDevice device = physicalDevice;
    const auto displays = enumerate<VkDisplayPropertiesKHR>(
        [&](uint32_t* count, VkDisplayPropertiesKHR* out) { return queries.displayProperties(device, count, out); },
        "vk::PhysicalDevice::getDisplayPropertiesKHR");
    Log(LogLevel::Debug) << "VulkanBackend: Got " << displays.size() << " displayProps";
    if (displays.empty())
        Details::ThrowStream("VulkanBackend: No display props have been found");
    for (const auto& display : displays)
        Log(LogLevel::Debug) << "VulkanBackend: Display prop: name(EDID):" << display.displayName
                             << ", displayKHR:" << handleText(display.display)
                             << ", extent:" << display.physicalDimensions.width << "x"
                             << display.physicalDimensions.height
                             << ", resolution:" << display.physicalResolution.width << "x"
                             << display.physicalResolution.height;
    // Points into displays, which is const and outlives every use of it. Null means that no name
    // matched.
    const VkDisplayPropertiesKHR* chosen = nullptr;
    for (const auto& display : displays)
        if (nameStartsWith(display.displayName, prefix)) {
            chosen = &display;
            break;
        }
    // Reached when the driver did list displays but none had a matching name; an empty list has
    // already thrown above.
    if (!chosen)
        Details::ThrowStream("VulkanBackend: no displays have been found");
    // The first match only: a later display is not tried even when this one's plane or mode
    // lookup fails.
    const VulkanDisplayPlane plane = getVulkanDisplayPlane(device, chosen->display, queries);
    // The plane has to be found first, because the capability queries in here are made for that
    // plane.
    const VkDisplayModePropertiesKHR mode = getVulkanDisplayModeProperties(device, chosen->display, plane, queries);
    // Only handles and plain values are copied out, so the result does not depend on the local
    // lists.
    return VulkanSurfaceInfo{vk::DisplayKHR(chosen->display), vk::DisplayModeKHR(mode.displayMode), plane,
                             vk::Extent2D(mode.parameters.visibleRegion)};
}

} // namespace Veyr
