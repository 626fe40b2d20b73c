// The Xlib unit: its backend class, its window surface, its windowed and HMD factories and the
// three it does not implement (the display entry points and the direct-mode surface are in
// VulkanBackendXlibDirect.cpp).
#include "render/vulkan/VulkanBackendXcb.h"

#include "common/Errors.h"
#include "common/Exclusive.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"
#include "render/vulkan/VulkanBackbuffer.h"
#include "render/vulkan/VulkanBackendFactories.h"

// Xlib's macros (None, Bool, Status, ...) would break the headers above: X comes last.
#include "platform/linux/XDefaultVisual.h"
#include "platform/linux/XlibWindow.h"

#include <vulkan/vulkan_xlib.h>

namespace Veyr {

namespace {

XlibWindow& windowOf(IRenderingBackend& backend)
{
    // Every factory that asks for a surface or an event thread gives the backend an XlibWindow.
    IWindow* window = backend.getWindow();
    if (!window)
        Details::ThrowStream("VulkanBackendXlib: the backend has no window");
    return static_cast<XlibWindow&>(*window);
}

std::shared_ptr<IRenderingBackend> makeOnWindow(AppLifecycleManager& alm, std::unique_ptr<XlibWindow> window,
                                                BackendType type)
{
    if (!window) {
        Log(LogLevel::Error) << "VulkanBackend: Failed to create an Xlib window";
        return nullptr;
    }
    VulkanBackend::Construction construction{{{type, 0}, std::move(window)}};
    return std::make_shared<VulkanBackendXlib>(alm, std::move(construction), true);
}

} // namespace

VulkanBackendXlib::VulkanBackendXlib(AppLifecycleManager& alm, Construction construction, bool presentable)
    : VulkanBackend(alm, std::move(construction))
{
    const BackendType type = constants().backendType;
    initVulkan(type, presentable, type == BackendType::Direct);
    // After the surface: the thread would otherwise hold the display lock while it is made.
    if (presentable && type != BackendType::Direct)
        windowOf(*this).startEventThread();
}

std::shared_ptr<IRenderTarget> VulkanBackendXlib::createBackbufferImpl()
{
    if (!isPresentable())
        Details::ThrowStream("Backbuffer requested for non-presentable backend");
    // A direct-mode window has no X window: its content size is the headset display's.
    const glm::ivec2 size = windowOf(*this).contentSize();
    return std::make_shared<VulkanBackbuffer>(shared_from_this(), size, 3);
}

UniqueSurface VulkanBackendXlib::createVulkanSurfaceImpl(BackendType type)
{
    switch (type) {
    case BackendType::Extended:
    case BackendType::NonHMD:
        return createVulkanWindowedSurface();
    case BackendType::Direct:
        return createVulkanDirectModeSurface();
    }
    Details::ThrowStream("VulkanBackendXlib: unknown backend type");
}

UniqueSurface VulkanBackendXlib::createVulkanWindowedSurface()
{
    // Every Xlib call on the window's display is made under this lock, the driver's included.
    const auto data = windowOf(*this).xData().lock();
    const VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                                          xlibDisplay(data->display.get()), data->window};
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    const VkResult result = vkCreateXlibSurfaceKHR(instance(), &info, nullptr, &surface);
    vk::resultCheck(vk::Result(result), "vk::Instance::createXlibSurfaceKHRUnique");
    return UniqueSurface(vk::SurfaceKHR(surface), vk::ObjectDestroy<vk::Instance, vk::DispatchLoaderStatic>(instance()));
}

std::shared_ptr<IRenderingBackend> makeVulkanWindowedBackend_Xlib(AppLifecycleManager& alm,
                                                                  std::shared_ptr<XDisplay> display,
                                                                  const WindowCreateParams& params, bool fullscreen)
{
    if (!display)
        return nullptr;
    try {
        const Optional<XVisualAndDepth> visual = firstVisualOfDefaultScreen(display);
        if (!visual)
            Details::ThrowStream("the X server lists no visual for the default screen");
        return makeOnWindow(alm,
                            XlibWindow::create(std::move(display), params, visual.value().visual,
                                               visual.value().depth, fullscreen),
                            BackendType::NonHMD);
    } catch (...) {
        Log(LogLevel::Error) << "VulkanBackend: failed to create Xlib windowed backend" << CurrentExceptionMessage();
        return nullptr;
    }
}

std::shared_ptr<IRenderingBackend> makeVulkanHMDBackend_Xlib(AppLifecycleManager& alm,
                                                             std::shared_ptr<XDisplay> display,
                                                             const HmdDisplayInfo& hmd)
{
    if (!display)
        return nullptr;
    try {
        return makeOnWindow(alm, XlibWindow::createNoWindow(std::move(display), hmd), BackendType::Direct);
    } catch (...) {
        Log(LogLevel::Error) << "VulkanBackend: failed to create Xlib HMD backend" << CurrentExceptionMessage();
        return nullptr;
    }
}

std::shared_ptr<IRenderingBackend> makeVulkanExtendedBackend_Xlib(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                                  const HmdDisplayInfo&)
{
    Log(LogLevel::Warning) << "VulkanBackend: extended mode backend is not implemented";
    return nullptr;
}

std::shared_ptr<IRenderingBackend> makeVulkanBorrowedBackend_Xlib(AppLifecycleManager&, const Veyr_CompositorTexture&)
{
    Log(LogLevel::Warning) << "VulkanBackend: borrowed backend is not implemented";
    return nullptr;
}

std::shared_ptr<IRenderingBackend> makeVulkanNoDisplayBackend_Xlib(AppLifecycleManager&, const AdapterId&)
{
    Log(LogLevel::Warning) << "VulkanBackend: no-display backend is not implemented";
    return nullptr;
}

} // namespace Veyr
