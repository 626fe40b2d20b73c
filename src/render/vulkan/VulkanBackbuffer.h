// The swap-chain back buffer of a presenting Vulkan backend: a swap chain on the backend's
// surface, made and remade by predraw, with one view and framebuffer per image.
#pragma once

#include "common/Optional.h"
#include "render/RenderTarget.h"
#include "render/vulkan/VulkanRenderPass.h"
#include "render/vulkan/VulkanRenderTarget.h"

#include <glm/vec2.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Veyr {

class VulkanBackend;

using UniqueSwapchain = vk::UniqueHandle<vk::SwapchainKHR, vk::DispatchLoaderStatic>;

// Used on the thread that draws with the backend; the caller serialises. The backend must be a
// presentable VulkanBackend.
class VulkanBackbuffer : public IRenderTarget, public IVulkanRenderTarget, public IVulkanSwapchainTarget {
public:
    struct SurfaceState {
        vk::SurfaceCapabilitiesKHR capabilities;
        vk::SurfaceFormatKHR surfaceFormat;
        vk::PresentModeKHR presentMode = vk::PresentModeKHR::eFifo;
        uint32_t imageCount = 0;
    };

    // Makes no Vulkan call: the first predraw builds the swap chain.
    VulkanBackbuffer(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size, uint32_t imageCount);
    ~VulkanBackbuffer() override;

    std::unique_ptr<IRenderPass> createRenderPassImpl() override;
    // The window's content size when the backend has a window, else the current one.
    glm::ivec2 computeCurrentSize(glm::ivec2 current) override;
    // Logs "VulkanBackend: backbuffer size updated: WxH" at Error.
    void sizeUpdated(glm::ivec2 size) override;

    void predraw(State state) override;
    vk::RenderPass renderPass() const override;
    vk::Format format() const override;
    vk::Extent2D extent2D() const override;
    uint64_t nImages() const override;
    vk::ResultValue<uint32_t> nextImageIndex(vk::Semaphore imageAvailable) const override;
    vk::Framebuffer framebuffer(uint64_t imageIndex) const override;
    VulkanGraphicsPipelineMap* getGraphicsPipelineMap() override;
    // A swap chain's images arrive UNDEFINED and can be moved out of it only once acquired: the
    // first frame into each image of a swap chain clears it from UNDEFINED when the frame would
    // load; every later one loads from the presentable layout the frame before left it in.
    vk::RenderPass frameRenderPass(uint64_t imageIndex) override;

    vk::SwapchainKHR swapchain() const override { return swapchain_.get(); }
    const std::vector<vk::Image>& swapchainImages() const { return images_; }
    const Optional<SurfaceState>& surfaceState() const { return surfaceState_; }

private:
    VulkanBackend& vulkanBackend() const;
    void rebuildSwapchain(State& state);

    VulkanRenderTarget renderTarget_;
    Optional<SurfaceState> surfaceState_;
    UniqueSwapchain swapchain_;
    std::vector<vk::Image> images_;
    // Per image of the current swap chain: a frame has been recorded into it.
    std::vector<bool> imagesDrawn_;
    // Set by a rebuild until the render target has made its views on the new images.
    bool imagesPending_ = false;
    vk::AttachmentLoadOp loadOp_ = vk::AttachmentLoadOp::eLoad;
};

// The back buffer's choices, pure so that each can be checked against any surface.
namespace Vulkan {

// A single UNDEFINED entry: B8G8R8A8_UNORM, sRGB non-linear. Else the first B8G8R8A8_UNORM or
// R8G8B8A8_UNORM in sRGB non-linear, else the first entry. Throws for an empty list.
vk::SurfaceFormatKHR chooseSurfaceFormat(const std::vector<vk::SurfaceFormatKHR>& formats);
// FIFO relaxed when offered, else FIFO.
vk::PresentModeKHR choosePresentMode(const std::vector<vk::PresentModeKHR>& modes);
// At least the surface's minimum, at most its maximum when it has one.
uint32_t chooseImageCount(uint32_t requested, const vk::SurfaceCapabilitiesKHR& capabilities);
// The surface's current extent, or the requested size clamped to its limits when the surface
// leaves the choice to the swap chain.
vk::Extent2D chooseExtent(glm::ivec2 requested, const vk::SurfaceCapabilitiesKHR& capabilities);
// Inherit, post-multiplied, pre-multiplied, else opaque.
vk::CompositeAlphaFlagBitsKHR chooseCompositeAlpha(vk::CompositeAlphaFlagsKHR supported);

struct SwapchainSharing {
    vk::SharingMode mode = vk::SharingMode::eExclusive;
    // Empty for exclusive use.
    std::vector<uint32_t> families;
};
// Exclusive on one family; concurrent between two, with a Warning naming them.
SwapchainSharing chooseSharing(uint32_t graphicsFamily, uint32_t presentationFamily);

} // namespace Vulkan

} // namespace Veyr
