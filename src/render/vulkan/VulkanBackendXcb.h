// The Vulkan backends of the two X window-system interfaces: windowed, direct-mode (HMD) and
// extended backends on X windows of platform/linux, and, on XCB only, borrowed and no-display
// backends.
#pragma once

#include "render/vulkan/VulkanBackend.h"

namespace Veyr {

class VulkanBackendXcb : public VulkanBackend {
public:
    // Own device: runs the whole set-up (throws on failure), then logs the device banner.
    VulkanBackendXcb(AppLifecycleManager& alm, Construction construction, bool presentable);
    // The application's device: rings of 3 on it, then the banner.
    VulkanBackendXcb(AppLifecycleManager& alm, const Veyr_VulkanContext& context);

    std::shared_ptr<IRenderTarget> createBackbufferImpl() override;
    void setupPlatformSpecificExtensions() override;
    UniqueSurface createVulkanSurfaceImpl(BackendType type) override;

private:
    UniqueSurface createVulkanWindowedSurface();
    // Empty when the display could not be acquired.
    UniqueSurface createVulkanDirectModeSurface();
};

class VulkanBackendXlib : public VulkanBackend {
public:
    // Own device: runs the whole set-up; logs no banner.
    VulkanBackendXlib(AppLifecycleManager& alm, Construction construction, bool presentable);

    std::shared_ptr<IRenderTarget> createBackbufferImpl() override;
    void setupPlatformSpecificExtensions() override;
    UniqueSurface createVulkanSurfaceImpl(BackendType type) override;

private:
    UniqueSurface createVulkanWindowedSurface();
    UniqueSurface createVulkanDirectModeSurface();
};

} // namespace Veyr
