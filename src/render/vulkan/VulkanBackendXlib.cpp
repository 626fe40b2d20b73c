// The Xlib unit: its backend class and the factories it does not implement on Linux (the
// display entry points and the direct-mode surface are in VulkanBackendXlibDirect.cpp).
#include "render/vulkan/VulkanBackendXcb.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/vulkan/VulkanBackendFactories.h"

namespace Veyr {

VulkanBackendXlib::VulkanBackendXlib(AppLifecycleManager& alm, Construction construction, bool presentable)
    : VulkanBackend(alm, std::move(construction))
{
    initVulkan(constants().backendType, presentable, constants().backendType == BackendType::Direct);
}

std::shared_ptr<IRenderTarget> VulkanBackendXlib::createBackbufferImpl()
{
    if (!isPresentable())
        Details::ThrowStream("Backbuffer requested for non-presentable backend");
    return VulkanBackend::createBackbufferImpl();
}

UniqueSurface VulkanBackendXlib::createVulkanSurfaceImpl(BackendType)
{
    return UniqueSurface();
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
