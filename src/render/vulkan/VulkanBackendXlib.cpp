// The Xlib unit's X calls: its windows, its window surface, its two display entry points and the
// exported forwarders to them.
#include "render/vulkan/VulkanBackendOnX.h"

#include "common/Exclusive.h"
#include "common/ThrowStream.h"
#include "common/Optional.h"
#include "render/WindowCreateParams.h"

// Xlib's macros (None, Bool, Status, ...) would break the headers above: X comes last.
#include "platform/linux/XDefaultVisual.h"
#include "platform/linux/XWindowSize.h"
#include "platform/linux/XlibWindow.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <vulkan/vulkan_xlib.h>
#include <vulkan/vulkan_xlib_xrandr.h>

#include <atomic>

namespace Veyr {

namespace {

// This unit's own, distinct from the XCB unit's pointer of the same name; overwritten by every
// set-up of this unit, null included. The library never calls vkGetRandROutputDisplayEXT: only
// its exported forwarder uses the pointer.
std::atomic<PFN_vkAcquireXlibDisplayEXT> g_vkAcquireXlibDisplay{nullptr};
std::atomic<PFN_vkGetRandROutputDisplayEXT> g_vkGetRandROutputDisplay{nullptr};

} // namespace

std::unique_ptr<XlibWindow> XlibUnit::createWindow(std::shared_ptr<XDisplay> display,
                                                   const WindowCreateParams& params, bool fullscreen)
{
    // Before the visual is looked up, with the window's own Error line.
    if (!xWindowSizeFitsOrLog("XlibWindow", params.size))
        return nullptr;
    const Optional<XVisualAndDepth> visual = firstVisualOfDefaultScreen(display);
    if (!visual)
        Details::ThrowStream("the X server lists no visual for the default screen");
    return XlibWindow::create(std::move(display), params, visual.value().visual, visual.value().depth, fullscreen);
}

VkResult XlibUnit::createSurface(vk::Instance instance, XlibWindow& window, VkSurfaceKHR& surface)
{
    // Every Xlib call on the window's display is made under this lock, the driver's included.
    const auto data = window.xData().lock();
    const VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                                          xlibDisplay(data->display.get()), data->window};
    return vkCreateXlibSurfaceKHR(instance, &info, nullptr, &surface);
}

void XlibUnit::loadEntryPoints(vk::Instance instance)
{
    const auto& lookUp = vulkanDirectModeEntryPoints().getInstanceProcAddr;
    // Release order: a forwarder on another thread loads them with acquire order.
    g_vkAcquireXlibDisplay.store(
        reinterpret_cast<PFN_vkAcquireXlibDisplayEXT>(lookUp(instance, "vkAcquireXlibDisplayEXT")),
        std::memory_order_release);
    g_vkGetRandROutputDisplay.store(
        reinterpret_cast<PFN_vkGetRandROutputDisplayEXT>(lookUp(instance, "vkGetRandROutputDisplayEXT")),
        std::memory_order_release);
}

VkResult XlibUnit::withXlibDisplay(XlibWindow& window, const std::function<VkResult(_XDisplay*)>& use)
{
    // Held through the acquisition: the window's event thread makes its Xlib calls under the
    // same lock.
    auto data = window.xData().lock();
    return use(xlibDisplay(data->display.get()));
}

VkResult XlibUnit::acquireXlibDisplay(VkPhysicalDevice device, _XDisplay* dpy, VkDisplayKHR display)
{
    // Without the entry point nothing is called: the acquisition fails as the loader would
    // answer for a missing extension.
    const auto f = g_vkAcquireXlibDisplay.load(std::memory_order_acquire);
    return f ? f(device, dpy, display) : VK_ERROR_EXTENSION_NOT_PRESENT;
}

} // namespace Veyr

// Exported for programs that link the library; nothing inside calls them. Until a backend of
// this unit has loaded a non-null entry point there is nothing to forward to.
#define VEYR_VK_EXPORT extern "C" __attribute__((visibility("default")))

VEYR_VK_EXPORT VkResult vkAcquireXlibDisplayEXT(VkPhysicalDevice physicalDevice, Display* dpy, VkDisplayKHR display)
{
    return Veyr::XlibUnit::acquireXlibDisplay(physicalDevice, dpy, display);
}

VEYR_VK_EXPORT VkResult vkGetRandROutputDisplayEXT(VkPhysicalDevice physicalDevice, Display* dpy, RROutput rrOutput,
                                                   VkDisplayKHR* pDisplay)
{
    const auto f = Veyr::g_vkGetRandROutputDisplay.load(std::memory_order_acquire);
    return f ? f(physicalDevice, dpy, rrOutput, pDisplay) : VK_ERROR_EXTENSION_NOT_PRESENT;
}
