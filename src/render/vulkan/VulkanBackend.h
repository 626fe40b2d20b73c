// The Vulkan rendering backend: the handles every Vulkan object of the library works with, its
// two command rings and its caches, either on a device of its own or on the application's.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "render/RenderingBackend.h"
#include "render/vulkan/VulkanCommandBuffer.h"
#include "render/vulkan/VulkanExts.h"

#include <VeyrClient.h>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

namespace Veyr {

class VulkanTexture;
class VulkanShaderMap;
class VulkanVertexBuffer;
class VulkanIndexBuffer;

using UniqueInstance = vk::UniqueHandle<vk::Instance, vk::DispatchLoaderStatic>;
using UniqueDevice = vk::UniqueHandle<vk::Device, vk::DispatchLoaderStatic>;
using UniqueSurface = vk::UniqueHandle<vk::SurfaceKHR, vk::DispatchLoaderStatic>;

// Runs its action once, when replaced or destroyed; empty when no action is held.
class VEYR_EXPORT CleanupAction {
public:
    CleanupAction() = default;
    explicit CleanupAction(std::function<void()> action);
    CleanupAction(CleanupAction&& other) noexcept : action_(std::move(other.action_)) {}
    CleanupAction& operator=(CleanupAction&& other) noexcept;
    ~CleanupAction() { run(); }
    explicit operator bool() const { return action_ != nullptr; }

private:
    void run() noexcept;
    std::unique_ptr<std::function<void()>> action_;
};

constexpr uint32_t kNoQueueFamily = 0xFFFFFFFF;

struct VEYR_EXPORT VulkanQueueFamilyIndices {
    uint32_t graphicsFamily = 0;
    uint32_t transferFamily = 0;
    uint32_t presentationFamily = kNoQueueFamily; // no surface
};

// What an own-device backend creates; the members are released in reverse order, each only
// when set, so a record left half filled by a failed set-up is released correctly.
struct VEYR_EXPORT VulkanBackendResources {
    std::vector<const char*> layers;
    std::vector<const char*> instanceExtensions;
    std::vector<const char*> deviceExtensions;
    UniqueInstance instance;
    UniqueDebugUtilsMessenger debugMessenger;
    UniqueDebugReportCallback debugReportCallback;
    vk::DisplayKHR display;
    CleanupAction releaseDisplay;
    UniqueSurface surface;
    UniqueDevice device;
    CleanupAction waitDeviceIdle;
};

// Owned by shared pointers only (what it hands out holds one). Used by one thread at a time;
// only the rings' hand-out is locked. Operations that hand out objects throw std::bad_weak_ptr
// when no shared pointer owns the backend; Vulkan failures throw the binding's errors.
class VEYR_EXPORT VulkanBackend : public IRenderingBackend {
public:
    struct Construction {
        IRenderingBackend::Construction base;
    };

    // Own device: makes no Vulkan call; initVulkan must run before anything else.
    VulkanBackend(AppLifecycleManager& alm, Construction construction);
    // Borrowed: adopts the application's objects (never destroyed here) and builds rings of 3.
    VulkanBackend(AppLifecycleManager& alm, const Veyr_VulkanContext& context);
    ~VulkanBackend() override;

    AdapterId getAdapterId() override { return AdapterId(); }
    void cacheState() override {}
    void restoreState() override {}
    std::unique_ptr<IFence> injectGpuFence() override;
    std::shared_ptr<ITexture> createTexture() override;
    std::shared_ptr<ITexture> createTextureFromPointer(const Veyr_CompositorTexture& texture) override;
    std::shared_ptr<IRenderTexture> createRenderTexture(int width, int height, SharedTextureAccess access,
                                                        const RenderTargetOptions& options,
                                                        const TextureSharingOptions& sharing) override;
    VEYR_EXPORT std::shared_ptr<IRenderTexture> getSharedRenderTexture(RenderTextureId id, SharedTextureAccess access) override;
    std::shared_ptr<IEntity> createEntity() override;
    std::shared_ptr<IMesh> createMeshFromVertices(std::vector<Vertex> vertices, std::vector<int> indices) override;

    // Empty device-local buffers on this backend's device, for a mesh to fill.
    std::unique_ptr<VulkanVertexBuffer> createVertexBuffer(const std::vector<Vertex>& vertices) const;
    std::unique_ptr<VulkanIndexBuffer> createIndexBuffer(const std::vector<int>& indices) const;
    // The map the live entities share; a new, empty one once the last holder has let it go.
    std::shared_ptr<VulkanShaderMap> getShaderMap();

    // The window-system hooks of the own-device set-up.
    virtual void setupPlatformSpecificExtensions() = 0;
    virtual UniqueSurface createVulkanSurfaceImpl(BackendType type) = 0;

    // The own-device set-up (VulkanBackendSetup.cpp).
    void initVulkan(BackendType type, bool presentable, bool directMode);
    void setupVulkanInstance(bool validation, bool directMode);
    void pickPhysicalDevice();
    void setupVulkanSurface(BackendType type);
    void setupQueueFamilyIndices();
    void setupLogicalDevice();
    void setupCommandBuffers(size_t n);
    void setupDebugMessengers();
    void setupDebugReportCallback();
    void setupDirectModeExtensions();
    void setupExternalMemoryHandle();

    std::tuple<vk::CommandBuffer, vk::Fence> graphicsCommandBuffer() const;
    std::tuple<vk::CommandBuffer, vk::Fence, vk::Semaphore> transferCommandBuffer() const;
    Veyr_VulkanContext context() const;

    vk::Instance instance() const { return instance_; }
    vk::PhysicalDevice physicalDevice() const { return physicalDevice_; }
    vk::Device device() const { return device_; }
    vk::Queue graphicsQueue() const { return graphicsQueue_; }
    vk::Queue presentationQueue() const { return presentationQueue_; }
    vk::Queue transferQueue() const { return transferQueue_; }
    vk::SurfaceKHR surface() const { return surface_; }
    // This backend's own device's vkGetMemoryFdKHR, null when the device does not offer it. The
    // library's exports call it rather than the process-wide pointer behind the exported name,
    // which the first device of the process filled and which dangles once that device, and the
    // layers it was reached through, are gone.
    PFN_vkGetMemoryFdKHR getMemoryFd() const { return getMemoryFd_; }
    const VulkanQueueFamilyIndices& queueFamilyIndices() const { return families_; }
    AppLifecycleManager& appLifecycleManager() const { return lifecycleManager(); }
    bool isPresentable() const { return bool(surface_); }
    // Null for a borrowed backend.
    const VulkanBackendResources* resources() const { return resources_.get(); }

protected:
    // The eight Debug lines naming the backend's handles.
    void logDeviceBanner() const;
    // For the window-system units' surface set-up, which keeps the headset display and its
    // release here. Null for a borrowed backend.
    VulkanBackendResources* mutableResources() { return resources_.get(); }

private:
    std::shared_ptr<VulkanBackend> sharedVulkan();

    std::unique_ptr<VulkanBackendResources> resources_;
    vk::Instance instance_;
    vk::SurfaceKHR surface_;
    vk::PhysicalDevice physicalDevice_;
    vk::Device device_;
    VulkanQueueFamilyIndices families_;
    vk::Queue graphicsQueue_;
    vk::Queue presentationQueue_;
    vk::Queue transferQueue_;
    VulkanTransferCommandBuffer transferRing_;
    VulkanGraphicsCommandBuffer graphicsRing_;
    PFN_vkGetMemoryFdKHR getMemoryFd_ = nullptr;
    std::weak_ptr<VulkanShaderMap> shaderMapCache_;
    std::vector<std::weak_ptr<VulkanTexture>> textureCache_;
};

} // namespace Veyr
