// The XCB unit's direct mode: its display-acquisition entry point, the exported forwarder to it,
// and the display-plane surface on the headset display taken from the X server.
#include "render/vulkan/VulkanBackendXcb.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "platform/linux/XcbWindow.h"
#include "render/vulkan/VulkanDirectMode.h"
#include "render/vulkan/VulkanDirectModeExports.h"

// After the library's own headers: Xlib's macros break them otherwise.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <vulkan/vulkan_xlib_xrandr.h>

namespace Veyr {

namespace {

// This unit's own, distinct from the Xlib unit's pointer of the same name; overwritten by every
// set-up of this unit, null included.
PFN_vkAcquireXlibDisplayEXT g_vkAcquireXlibDisplay = nullptr;

const void* handleText(VkDisplayKHR display) { return reinterpret_cast<const void*>(display); }

} // namespace

void VulkanBackendXcb::setupPlatformSpecificExtensions()
{
    try {
        g_vkAcquireXlibDisplay = reinterpret_cast<PFN_vkAcquireXlibDisplayEXT>(
            vulkanDirectModeEntryPoints().getInstanceProcAddr(instance(), "vkAcquireXlibDisplayEXT"));
        if (!g_vkAcquireXlibDisplay)
            Log(LogLevel::Warning) << "Address of vkAcquireXlibDisplayEXT() not found";
    } catch (...) {
        Details::ThrowStream("VulkanBackendXcb: ") << CurrentExceptionMessage();
    }
}

UniqueSurface VulkanBackendXcb::createVulkanDirectModeSurface()
{
    const Vulkan::DirectModePlan plan =
        Vulkan::prepareDirectModeSurface(physicalDevice(), *mutableResources(), Vulkan::XUnit::Xcb);

    const VkPhysicalDevice device = physicalDevice();
    VkResult result = VK_ERROR_EXTENSION_NOT_PRESENT;
    try {
        auto* window = dynamic_cast<XcbWindow*>(getWindow());
        if (!window)
            Details::ThrowStream("the backend has no XCB window");
        // Refused once the window's event thread runs; a direct-mode backend never starts it.
        Display* display = static_cast<Display*>(window->getXlibDisplayAsVoidPtr());
        Log(LogLevel::Debug) << "VulkanBackend: trying to obtain xlib display from xcb session"
                             << ": physicalDevice:" << reinterpret_cast<const void*>(device)
                             << ", X display:" << static_cast<const void*>(display)
                             << ", displayKHR: " << handleText(plan.display);
        // Without the entry point nothing is called: the acquisition fails as the loader would
        // answer for a missing extension.
        if (g_vkAcquireXlibDisplay)
            result = g_vkAcquireXlibDisplay(device, display, plan.display);
        if (result != VK_SUCCESS) {
            Log(LogLevel::Error) << "VulkanBackend: vkAcquireXcbDisplayEXT: failed to acquire display, ret: "
                                 << static_cast<int>(result);
            Log(LogLevel::Error) << "VulkanBackend: failed to create a direct-mode surface";
        }
    } catch (...) {
        Details::ThrowStream("VulkanBackend: ") << CurrentExceptionMessage();
    }
    if (result != VK_SUCCESS)
        return UniqueSurface();
    return instance().createDisplayPlaneSurfaceKHRUnique(plan.surfaceInfo);
}

} // namespace Veyr

// Exported for programs that link the library; nothing inside calls it. Until a backend of this
// unit has loaded a non-null entry point there is nothing to forward to.
__attribute__((visibility("default"))) VkResult vkAcquireXlibDisplayEXT_xcb(VkPhysicalDevice physicalDevice,
                                                                           Display* dpy, VkDisplayKHR display)
{
    const auto f = Veyr::g_vkAcquireXlibDisplay;
    return f ? f(physicalDevice, dpy, display) : VK_ERROR_EXTENSION_NOT_PRESENT;
}
