// The XCB unit: its backend class, its window surface and its five factories (the display
// entry point and the direct-mode surface are in VulkanBackendXcbDirect.cpp).
#include "render/vulkan/VulkanBackendXcb.h"

#include "common/Errors.h"
#include "common/Localization.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"
#include "render/vulkan/VulkanBackbuffer.h"
#include "render/vulkan/VulkanBackendFactories.h"

#include "platform/linux/XcbWindow.h"

#include <vulkan/vulkan_xcb.h>

namespace Veyr {

namespace {

XcbWindow& windowOf(IRenderingBackend& backend)
{
    // Every factory that asks for a surface or an event thread gives the backend an XcbWindow.
    IWindow* window = backend.getWindow();
    if (!window)
        Details::ThrowStream("VulkanBackendXcb: the backend has no window");
    return static_cast<XcbWindow&>(*window);
}

std::shared_ptr<IRenderingBackend> makeOnWindow(AppLifecycleManager& alm, std::unique_ptr<XcbWindow> window,
                                                BackendType type)
{
    if (!window) {
        Log(LogLevel::Error) << "VulkanBackend: Failed to create an Xcb window";
        return nullptr;
    }
    VulkanBackend::Construction construction{{{type, 0}, std::move(window)}};
    return std::make_shared<VulkanBackendXcb>(alm, std::move(construction), true);
}

} // namespace

VulkanBackendXcb::VulkanBackendXcb(AppLifecycleManager& alm, Construction construction, bool presentable)
    : VulkanBackend(alm, std::move(construction))
{
    const BackendType type = constants().backendType;
    initVulkan(type, presentable, type == BackendType::Direct);
    // Only now: the surface is made from the window's connection before another thread reads
    // it. Direct mode has no X window, and its acquisition needs the connection thread-free.
    if (presentable && type != BackendType::Direct)
        windowOf(*this).startEventThread();
    logDeviceBanner();
}

VulkanBackendXcb::VulkanBackendXcb(AppLifecycleManager& alm, const Veyr_VulkanContext& context)
    : VulkanBackend(alm, context)
{
    logDeviceBanner();
}

std::shared_ptr<IRenderTarget> VulkanBackendXcb::createBackbufferImpl()
{
    if (!isPresentable())
        Details::ThrowStream("Backbuffer requested for non-presentable backend");
    // A direct-mode window has no X window: its content size is the headset display's.
    const glm::ivec2 size = windowOf(*this).contentSize();
    return std::make_shared<VulkanBackbuffer>(shared_from_this(), size, 3);
}

UniqueSurface VulkanBackendXcb::createVulkanSurfaceImpl(BackendType type)
{
    switch (type) {
    case BackendType::Extended:
    case BackendType::NonHMD:
        return createVulkanWindowedSurface();
    case BackendType::Direct:
        return createVulkanDirectModeSurface();
    }
    Details::ThrowStream("VulkanBackendXcb: unknown backend type");
}

UniqueSurface VulkanBackendXcb::createVulkanWindowedSurface()
{
    // No lock: XCB serialises requests itself, and the event thread is not running yet.
    const XcbData* data = windowOf(*this).xData();
    const VkXcbSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR, nullptr, 0, data->connection,
                                         data->window};
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    const VkResult result = vkCreateXcbSurfaceKHR(instance(), &info, nullptr, &surface);
    vk::resultCheck(vk::Result(result), "vk::Instance::createXcbSurfaceKHRUnique");
    return UniqueSurface(vk::SurfaceKHR(surface), vk::ObjectDestroy<vk::Instance, vk::DispatchLoaderStatic>(instance()));
}

std::shared_ptr<IRenderingBackend> makeVulkanWindowedBackend_Xcb(AppLifecycleManager& alm,
                                                                 std::shared_ptr<XDisplay> display,
                                                                 const WindowCreateParams& params, bool fullscreen)
{
    try {
        return makeOnWindow(alm, XcbWindow::create(std::move(display), params, fullscreen), BackendType::NonHMD);
    } catch (...) {
        Log(LogLevel::Error) << "VulkanBackend: failed to create xcb windowed backend" << CurrentExceptionMessage();
        return nullptr;
    }
}

std::shared_ptr<IRenderingBackend> makeVulkanHMDBackend_Xcb(AppLifecycleManager& alm, std::shared_ptr<XDisplay> display,
                                                            const HmdDisplayInfo& hmd)
{
    try {
        return makeOnWindow(alm, XcbWindow::createNoWindow(std::move(display), hmd), BackendType::Direct);
    } catch (...) {
        Log(LogLevel::Error) << "VulkanBackend: failed to create xcb HMD backend" << CurrentExceptionMessage();
        return nullptr;
    }
}

std::shared_ptr<IRenderingBackend> makeVulkanExtendedBackend_Xcb(AppLifecycleManager& alm,
                                                                 std::shared_ptr<XDisplay> display,
                                                                 const HmdDisplayInfo& hmd)
{
    try {
        WindowCreateParams params;
        params.title = skipLocalization("ExtendedMode");
        params.size = hmd.size;
        return makeOnWindow(alm, XcbWindow::create(std::move(display), params, true), BackendType::Extended);
    } catch (...) {
        Log(LogLevel::Error) << "VulkanBackend: failed to create xcb extended backend" << CurrentExceptionMessage();
        return nullptr;
    }
}

std::shared_ptr<IRenderingBackend> makeVulkanBorrowedBackend_Xcb(AppLifecycleManager& alm,
                                                                 const Veyr_CompositorTexture& texture)
{
    try {
        const Veyr_VulkanContext& context = reinterpret_cast<const Veyr_VulkanTexture&>(texture).context;
        // Null handles and families the device lacks crash inside the driver rather than fail:
        // refuse them before anything is made.
        if (!context.instance || !context.physicalDevice || !context.device || !context.graphicsQueue ||
            !context.transferQueue)
            Details::ThrowStream("the Vulkan context has a null instance, physical device, device or queue");
        const vk::PhysicalDevice physicalDevice(reinterpret_cast<VkPhysicalDevice>(context.physicalDevice));
        uint32_t familyCount = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, nullptr);
        if (context.graphicsQueueFamily >= familyCount || context.transferQueueFamily >= familyCount)
            Details::ThrowStream("the Vulkan context names a queue family the device does not have (graphics ")
                << context.graphicsQueueFamily << ", transfer " << context.transferQueueFamily << ", families "
                << familyCount << ")";
        return std::make_shared<VulkanBackendXcb>(alm, context);
    } catch (...) {
        Log(LogLevel::Error) << "VulkanBackend: failed to create xcb borrowed backend" << CurrentExceptionMessage();
        return nullptr;
    }
}

std::shared_ptr<IRenderingBackend> makeVulkanNoDisplayBackend_Xcb(AppLifecycleManager& alm, const AdapterId&)
{
    try {
        VulkanBackend::Construction construction{{{BackendType::NonHMD, 0}, nullptr}};
        return std::make_shared<VulkanBackendXcb>(alm, std::move(construction), false);
    } catch (...) {
        Log(LogLevel::Error) << "VulkanBackend: failed to create xcb no-display backend" << CurrentExceptionMessage();
        return nullptr;
    }
}

} // namespace Veyr
