// The XCB unit: its backend class and its borrowed and no-display factories (the display
// entry point and the direct-mode surface are in VulkanBackendXcbDirect.cpp).
#include "render/vulkan/VulkanBackendXcb.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/vulkan/VulkanBackendFactories.h"

namespace Veyr {

VulkanBackendXcb::VulkanBackendXcb(AppLifecycleManager& alm, Construction construction, bool presentable)
    : VulkanBackend(alm, std::move(construction))
{
    initVulkan(constants().backendType, presentable, constants().backendType == BackendType::Direct);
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
    return VulkanBackend::createBackbufferImpl();
}

UniqueSurface VulkanBackendXcb::createVulkanSurfaceImpl(BackendType)
{
    // No window surfaces yet: an empty surface leaves the backend not presentable.
    return UniqueSurface();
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
