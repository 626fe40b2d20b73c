// The XCB unit's X calls: its windows, its window surface, its display-acquisition entry point
// and the exported forwarder to it.
#include "render/vulkan/VulkanBackendOnX.h"

#include "common/Log.h"
#include "render/vulkan/VulkanDirectModeExports.h"

// After the library's own headers: Xlib's macros break them otherwise.
#include "platform/linux/XcbWindow.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <vulkan/vulkan_xcb.h>
#include <vulkan/vulkan_xlib_xrandr.h>

#include <atomic>

namespace Veyr {

namespace {

// This unit's own, distinct from the Xlib unit's pointer of the same name; overwritten by every
// set-up of this unit, null included.
std::atomic<PFN_vkAcquireXlibDisplayEXT> g_vkAcquireXlibDisplay{nullptr};

} // namespace

std::unique_ptr<XcbWindow> XcbUnit::createWindow(std::shared_ptr<XDisplay> display, const WindowCreateParams& params,
                                                 bool fullscreen)
{
    return XcbWindow::create(std::move(display), params, fullscreen);
}

VkResult XcbUnit::createSurface(vk::Instance instance, XcbWindow& window, VkSurfaceKHR& surface)
{
    // No lock: XCB serialises requests itself, and the event thread is not running yet.
    const XcbData* data = window.xData();
    const VkXcbSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR, nullptr, 0, data->connection,
                                         data->window};
    return vkCreateXcbSurfaceKHR(instance, &info, nullptr, &surface);
}

void XcbUnit::loadEntryPoints(vk::Instance instance)
{
    const auto found = reinterpret_cast<PFN_vkAcquireXlibDisplayEXT>(
        vulkanDirectModeEntryPoints().getInstanceProcAddr(instance, "vkAcquireXlibDisplayEXT"));
    // Release order: a forwarder on another thread loads it with acquire order.
    g_vkAcquireXlibDisplay.store(found, std::memory_order_release);
    if (!found)
        Log(LogLevel::Warning) << "Address of vkAcquireXlibDisplayEXT() not found";
}

VkResult XcbUnit::withXlibDisplay(XcbWindow& window, const std::function<VkResult(_XDisplay*)>& use)
{
    // Refused once the window's event thread runs; a direct-mode backend never starts it.
    return use(static_cast<Display*>(window.getXlibDisplayAsVoidPtr()));
}

VkResult XcbUnit::acquireXlibDisplay(VkPhysicalDevice device, _XDisplay* dpy, VkDisplayKHR display)
{
    // Without the entry point nothing is called: the acquisition fails as the loader would
    // answer for a missing extension.
    const auto f = g_vkAcquireXlibDisplay.load(std::memory_order_acquire);
    return f ? f(device, dpy, display) : VK_ERROR_EXTENSION_NOT_PRESENT;
}

} // namespace Veyr

// Exported for programs that link the library; nothing inside calls it. Until a backend of this
// unit has loaded a non-null entry point there is nothing to forward to.
__attribute__((visibility("default"))) VkResult vkAcquireXlibDisplayEXT_xcb(VkPhysicalDevice physicalDevice,
                                                                           Display* dpy, VkDisplayKHR display)
{
    return Veyr::XcbUnit::acquireXlibDisplay(physicalDevice, dpy, display);
}
