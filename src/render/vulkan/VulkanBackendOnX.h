// The Vulkan backend on the two X window-system interfaces, one class over a unit type: the
// unit names its window type, its texts and the few X calls that differ (XCB or Xlib).
#pragma once

#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanDirectMode.h"

#include <functional>
#include <memory>

struct _XDisplay; // Xlib's Display

namespace Veyr {

class XDisplay;
class XcbWindow;
class XlibWindow;
struct WindowCreateParams;

// The XCB unit (VulkanBackendXcb.cpp): every factory, the device banner, the borrowed device.
struct XcbUnit {
    using Window = XcbWindow;
    static constexpr Vulkan::XUnit xUnit = Vulkan::XUnit::Xcb;
    static constexpr const char* className = "VulkanBackendXcb";
    static constexpr const char* windowName = "Xcb";
    static constexpr const char* factoryName = "xcb";
    static constexpr const char* noWindowText = "the backend has no XCB window";
    static constexpr const char* entryPointErrorPrefix = "VulkanBackendXcb: ";
    static constexpr const char* surfaceCallText = "vk::Instance::createXcbSurfaceKHRUnique";
    static constexpr const char* acquireDebugText = "VulkanBackend: trying to obtain xlib display from xcb session";
    static constexpr const char* acquireFailedText =
        "VulkanBackend: vkAcquireXcbDisplayEXT: failed to acquire display, ret: ";
    // Whether a failed acquisition also logs that no direct-mode surface was made.
    static constexpr bool logsSurfaceFailure = true;
    static constexpr bool logsDeviceBanner = true;
    // Whether the windowed and HMD factories refuse a missing display before trying.
    static constexpr bool refusesNoDisplay = false;
    // Whether the extended, borrowed and no-display factories are implemented.
    static constexpr bool hasAllFactories = true;

    static std::unique_ptr<XcbWindow> createWindow(std::shared_ptr<XDisplay> display, const WindowCreateParams& params,
                                                   bool fullscreen);
    static VkResult createSurface(vk::Instance instance, XcbWindow& window, VkSurfaceKHR& surface);
    // Loads the unit's instance entry points; throws what the look-up throws.
    static void loadEntryPoints(vk::Instance instance);
    // Calls use with the window's Xlib display, under whatever the unit's X calls need.
    static VkResult withXlibDisplay(XcbWindow& window, const std::function<VkResult(_XDisplay*)>& use);
    // The unit's vkAcquireXlibDisplayEXT; VK_ERROR_EXTENSION_NOT_PRESENT while it is not loaded.
    static VkResult acquireXlibDisplay(VkPhysicalDevice device, _XDisplay* dpy, VkDisplayKHR display);
};

// The Xlib unit (VulkanBackendXlib.cpp): windowed and HMD factories only, no banner.
struct XlibUnit {
    using Window = XlibWindow;
    static constexpr Vulkan::XUnit xUnit = Vulkan::XUnit::Xlib;
    static constexpr const char* className = "VulkanBackendXlib";
    static constexpr const char* windowName = "Xlib";
    static constexpr const char* factoryName = "Xlib";
    static constexpr const char* noWindowText = "the backend has no Xlib window";
    static constexpr const char* entryPointErrorPrefix = "VulkanBackend: ";
    static constexpr const char* surfaceCallText = "vk::Instance::createXlibSurfaceKHRUnique";
    static constexpr const char* acquireDebugText = "VulkanBackend: trying to obtain xlib display";
    static constexpr const char* acquireFailedText =
        "VulkanBackend: vkAcquireXlibDisplayEXT: failed to acquire display, ret: ";
    static constexpr bool logsSurfaceFailure = false;
    static constexpr bool logsDeviceBanner = false;
    static constexpr bool refusesNoDisplay = true;
    static constexpr bool hasAllFactories = false;

    static std::unique_ptr<XlibWindow> createWindow(std::shared_ptr<XDisplay> display,
                                                    const WindowCreateParams& params, bool fullscreen);
    static VkResult createSurface(vk::Instance instance, XlibWindow& window, VkSurfaceKHR& surface);
    static void loadEntryPoints(vk::Instance instance);
    static VkResult withXlibDisplay(XlibWindow& window, const std::function<VkResult(_XDisplay*)>& use);
    static VkResult acquireXlibDisplay(VkPhysicalDevice device, _XDisplay* dpy, VkDisplayKHR display);
};

// Windowed, direct-mode (HMD) and extended backends on X windows of platform/linux, and, where
// the unit has them, borrowed and no-display backends. Made by the unit's factories; a backend
// of either unit is used like any other rendering backend. Constructors throw on failure.
template <class Unit>
class VulkanBackendOnX : public VulkanBackend {
public:
    // Own device: runs the whole set-up, then logs the device banner where the unit does.
    VulkanBackendOnX(AppLifecycleManager& alm, Construction construction, bool presentable);
    // The application's device: rings of 3 on it, then the banner.
    VulkanBackendOnX(AppLifecycleManager& alm, const Veyr_VulkanContext& context);

    std::shared_ptr<IRenderTarget> createBackbufferImpl() override;
    void setupPlatformSpecificExtensions() override;
    UniqueSurface createVulkanSurfaceImpl(BackendType type) override;

private:
    UniqueSurface createVulkanWindowedSurface();
    // Empty when the display could not be acquired.
    UniqueSurface createVulkanDirectModeSurface();
};

using VulkanBackendXcb = VulkanBackendOnX<XcbUnit>;
using VulkanBackendXlib = VulkanBackendOnX<XlibUnit>;

extern template class VulkanBackendOnX<XcbUnit>;
extern template class VulkanBackendOnX<XlibUnit>;

} // namespace Veyr
