// The Xlib unit's direct mode: its two display entry points, the exported forwarders to them,
// and the display-plane surface on the headset display taken from the X server.
#include "render/vulkan/VulkanBackendXcb.h"

#include "common/Errors.h"
#include "common/Exclusive.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "platform/linux/XlibWindow.h"
#include "render/vulkan/VulkanDirectMode.h"

// After the library's own headers: Xlib's macros break them otherwise.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <vulkan/vulkan_xlib_xrandr.h>

namespace Veyr {

namespace {

// This unit's own, distinct from the XCB unit's pointer of the same name; overwritten by every
// set-up of this unit, null included. The library never calls vkGetRandROutputDisplayEXT: only
// its exported forwarder uses the pointer.
PFN_vkAcquireXlibDisplayEXT g_vkAcquireXlibDisplay = nullptr;
PFN_vkGetRandROutputDisplayEXT g_vkGetRandROutputDisplay = nullptr;

const void* handleText(VkDisplayKHR display) { return reinterpret_cast<const void*>(display); }

} // namespace

void VulkanBackendXlib::setupPlatformSpecificExtensions()
{
    try {
        const auto& lookUp = vulkanDirectModeEntryPoints().getInstanceProcAddr;
        g_vkAcquireXlibDisplay =
            reinterpret_cast<PFN_vkAcquireXlibDisplayEXT>(lookUp(instance(), "vkAcquireXlibDisplayEXT"));
        g_vkGetRandROutputDisplay =
            reinterpret_cast<PFN_vkGetRandROutputDisplayEXT>(lookUp(instance(), "vkGetRandROutputDisplayEXT"));
    } catch (...) {
        Details::ThrowStream("VulkanBackend: ") << CurrentExceptionMessage();
    }
}

UniqueSurface VulkanBackendXlib::createVulkanDirectModeSurface()
{
    const Vulkan::DirectModePlan plan =
        Vulkan::prepareDirectModeSurface(physicalDevice(), *mutableResources(), Vulkan::XUnit::Xlib);

    const VkPhysicalDevice device = physicalDevice();
    VkResult result = VK_ERROR_EXTENSION_NOT_PRESENT;
    try {
        auto* window = dynamic_cast<XlibWindow*>(getWindow());
        if (!window)
            Details::ThrowStream("the backend has no Xlib window");
        // Held through the acquisition: the window's event thread makes its Xlib calls under
        // the same lock.
        auto data = window->xData().lock();
        Display* display = xlibDisplay(data->display.get());
        Log(LogLevel::Debug) << "VulkanBackend: trying to obtain xlib display"
                             << ": physicalDevice:" << reinterpret_cast<const void*>(device)
                             << ", X display:" << static_cast<const void*>(display)
                             << ", displayKHR: " << handleText(plan.display);
        // Without the entry point nothing is called: the acquisition fails as the loader would
        // answer for a missing extension.
        if (g_vkAcquireXlibDisplay)
            result = g_vkAcquireXlibDisplay(device, display, plan.display);
        if (result != VK_SUCCESS)
            Log(LogLevel::Error) << "VulkanBackend: vkAcquireXlibDisplayEXT: failed to acquire display, ret: "
                                 << static_cast<int>(result);
    } catch (...) {
        Details::ThrowStream("VulkanBackend: ") << CurrentExceptionMessage();
    }
    if (result != VK_SUCCESS)
        return UniqueSurface();
    return instance().createDisplayPlaneSurfaceKHRUnique(plan.surfaceInfo);
}

} // namespace Veyr

// Exported for programs that link the library; nothing inside calls them. Until a backend of
// this unit has loaded a non-null entry point there is nothing to forward to.
#define VEYR_VK_EXPORT extern "C" __attribute__((visibility("default")))

VEYR_VK_EXPORT VkResult vkAcquireXlibDisplayEXT(VkPhysicalDevice physicalDevice, Display* dpy, VkDisplayKHR display)
{
    const auto f = Veyr::g_vkAcquireXlibDisplay;
    return f ? f(physicalDevice, dpy, display) : VK_ERROR_EXTENSION_NOT_PRESENT;
}

VEYR_VK_EXPORT VkResult vkGetRandROutputDisplayEXT(VkPhysicalDevice physicalDevice, Display* dpy, RROutput rrOutput,
                                                   VkDisplayKHR* pDisplay)
{
    const auto f = Veyr::g_vkGetRandROutputDisplay;
    return f ? f(physicalDevice, dpy, rrOutput, pDisplay) : VK_ERROR_EXTENSION_NOT_PRESENT;
}
