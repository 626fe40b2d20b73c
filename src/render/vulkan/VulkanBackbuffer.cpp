// The swap-chain back buffer: the swap chain is made at the first predraw and remade when the
// size changes or the render pass found the surface suboptimal; the views and framebuffers on its
// images follow through the render target.
#include "render/vulkan/VulkanBackbuffer.h"

#include "common/Log.h"
#include "render/Window.h"
#include "render/vulkan/VulkanBackend.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace Veyr {

namespace {

constexpr vk::ImageLayout kFinalLayout = vk::ImageLayout::ePresentSrcKHR;
constexpr vk::Format kFormat = vk::Format::eB8G8R8A8Unorm;
constexpr uint64_t kNoTimeout = std::numeric_limits<uint64_t>::max();

struct SwapchainSupportDetails {
    std::vector<vk::SurfaceFormatKHR> formats;
    std::vector<vk::PresentModeKHR> presentModes;
};

// The binding's enumerations repeat the two-call query while the driver answers VK_INCOMPLETE.
SwapchainSupportDetails querySwapchainSupportDetails(vk::PhysicalDevice physicalDevice, vk::SurfaceKHR surface)
{
    SwapchainSupportDetails details;
    details.formats = physicalDevice.getSurfaceFormatsKHR(surface);
    details.presentModes = physicalDevice.getSurfacePresentModesKHR(surface);
    return details;
}

struct CreatedSwapchain {
    std::vector<vk::Image> images;
    UniqueSwapchain swapchain;
};

CreatedSwapchain createSwapchain(vk::Device device, vk::SurfaceKHR surface,
                                 const VulkanBackbuffer::SurfaceState& surfaceState, vk::Extent2D extent,
                                 uint32_t graphicsFamily, uint32_t presentationFamily, vk::SwapchainKHR oldSwapchain)
{
    const Vulkan::SwapchainSharing sharing = Vulkan::chooseSharing(graphicsFamily, presentationFamily);
    const vk::SwapchainCreateInfoKHR info(
        {}, surface, surfaceState.imageCount, surfaceState.surfaceFormat.format,
        surfaceState.surfaceFormat.colorSpace, extent, 1, vk::ImageUsageFlagBits::eColorAttachment, sharing.mode,
        sharing.families, surfaceState.capabilities.currentTransform,
        Vulkan::chooseCompositeAlpha(surfaceState.capabilities.supportedCompositeAlpha), surfaceState.presentMode,
        VK_TRUE, oldSwapchain);
    CreatedSwapchain out;
    out.swapchain = device.createSwapchainKHRUnique(info);
    out.images = device.getSwapchainImagesKHR(out.swapchain.get());
    return out;
}

const void* handleText(vk::SwapchainKHR swapchain)
{
    return reinterpret_cast<const void*>(static_cast<VkSwapchainKHR>(swapchain));
}

} // namespace

VulkanBackbuffer::VulkanBackbuffer(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size, uint32_t imageCount)
    : IRenderTarget(std::move(backend), size, false),
      renderTarget_(VulkanRenderTarget::Props{kFinalLayout, kFormat, imageCount})
{
}

// The image list first (it owns nothing), then the swap chain, then the render target's
// framebuffers, views, render pass and pipeline map. Frames still in flight are the render
// pass's to wait for: every pass holds this target, so none outlives it.
VulkanBackbuffer::~VulkanBackbuffer()
{
    images_.clear();
    swapchain_.reset();
}

VulkanBackend& VulkanBackbuffer::vulkanBackend() const
{
    // Only the Vulkan window-system backends make back buffers.
    return static_cast<VulkanBackend&>(*backend());
}

std::unique_ptr<IRenderPass> VulkanBackbuffer::createRenderPassImpl()
{
    return std::make_unique<VulkanRenderPass>(shared_from_this(), VulkanRenderPass::Props{true, kFinalLayout, kFormat});
}

glm::ivec2 VulkanBackbuffer::computeCurrentSize(glm::ivec2 current)
{
    IWindow* window = backend()->getWindow();
    return window != nullptr ? window->contentSize() : current;
}

void VulkanBackbuffer::sizeUpdated(glm::ivec2 size)
{
    Log(LogLevel::Error) << "VulkanBackend: backbuffer size updated: " << size.x << "x" << size.y;
}

void VulkanBackbuffer::predraw(State state)
{
    const vk::Extent2D current = renderTarget_.extent2D();
    const bool keep = swapchain_ && state.valid && int64_t(state.size.x) == int64_t(current.width) &&
                      int64_t(state.size.y) == int64_t(current.height);
    if (!keep)
        rebuildSwapchain(state);

    VulkanRenderTarget::State targetState;
    targetState.extent = vk::Extent2D(uint32_t(state.size.x), uint32_t(state.size.y));
    targetState.loadOp = state.loadOp;
    // Images a rebuild made count as new until the render target has taken them: a failed
    // preparation must not leave views on the images of a destroyed swap chain.
    targetState.imagesUnchanged = !imagesPending_;
    targetState.images = &images_;
    renderTarget_.predraw(vulkanBackend(), targetState);
    imagesPending_ = false;
    loadOp_ = state.loadOp;
}

void VulkanBackbuffer::rebuildSwapchain(State& state)
{
    VulkanBackend& backend = vulkanBackend();
    const vk::PhysicalDevice physicalDevice = backend.physicalDevice();
    const vk::SurfaceKHR surface = backend.surface();
    const vk::Device device = backend.device();

    const SwapchainSupportDetails support = querySwapchainSupportDetails(physicalDevice, surface);
    const vk::SurfaceFormatKHR surfaceFormat = Vulkan::chooseSurfaceFormat(support.formats);
    const vk::PresentModeKHR presentMode = Vulkan::choosePresentMode(support.presentModes);
    Log(LogLevel::Debug) << "VulkanBackend: chosen presentation mode: " << vk::to_string(presentMode);
    const vk::SurfaceCapabilitiesKHR capabilities = physicalDevice.getSurfaceCapabilitiesKHR(surface);
    const uint32_t imageCount = Vulkan::chooseImageCount(renderTarget_.props().nImages, capabilities);
    surfaceState_ = SurfaceState{capabilities, surfaceFormat, presentMode, imageCount};
    const vk::Extent2D extent = Vulkan::chooseExtent(state.size, capabilities);

    const VulkanQueueFamilyIndices& families = backend.queueFamilyIndices();
    CreatedSwapchain created = createSwapchain(device, surface, *surfaceState_, extent, families.graphicsFamily,
                                               families.presentationFamily, swapchain_.get());

    // Frames submitted before may still render into the old images, wait for them or be
    // presented from them: nothing of the old swap chain goes before the queues have finished.
    // The backend owns its device, so no work of another owner is waited for here.
    if (swapchain_) {
        backend.graphicsQueue().waitIdle();
        if (backend.presentationQueue() != backend.graphicsQueue())
            backend.presentationQueue().waitIdle();
    }

    swapchain_ = std::move(created.swapchain);
    images_ = std::move(created.images);
    imagesDrawn_.assign(images_.size(), false);
    imagesPending_ = true;
    // Views must have the format of the images they look at: a surface that offers no
    // B8G8R8A8_UNORM gets a render target (render pass, views, pipelines) in its own format.
    if (surfaceFormat.format != renderTarget_.props().format) {
        VulkanRenderTarget::Props props = renderTarget_.props();
        props.format = surfaceFormat.format;
        renderTarget_ = VulkanRenderTarget(props);
    }

    setSize(glm::ivec2(int(extent.width), int(extent.height)));
    state.size = glm::ivec2(int(extent.width), int(extent.height));

    Log(LogLevel::Debug) << "VulkanBackend: SwapChain: " << handleText(swapchain_.get());
    Log(LogLevel::Debug) << "VulkanBackend: N SwapchainImages: " << images_.size();
    Log(LogLevel::Debug) << "VulkanBackend: SwapchainExtent: " << extent.width << "x" << extent.height;
}

vk::RenderPass VulkanBackbuffer::renderPass() const
{
    return renderTarget_.renderPass();
}

vk::Format VulkanBackbuffer::format() const
{
    return renderTarget_.props().format;
}

vk::Extent2D VulkanBackbuffer::extent2D() const
{
    return renderTarget_.extent2D();
}

uint64_t VulkanBackbuffer::nImages() const
{
    return images_.size();
}

vk::ResultValue<uint32_t> VulkanBackbuffer::nextImageIndex(vk::Semaphore imageAvailable) const
{
    // The binding returns success, time-out, not-ready and suboptimal with the index and throws
    // "vk::Device::acquireNextImageKHR" for everything else, out-of-date included.
    return vulkanBackend().device().acquireNextImageKHR(swapchain_.get(), kNoTimeout, imageAvailable, vk::Fence());
}

vk::Framebuffer VulkanBackbuffer::framebuffer(uint64_t imageIndex) const
{
    return renderTarget_.framebuffer(size_t(imageIndex));
}

VulkanGraphicsPipelineMap* VulkanBackbuffer::getGraphicsPipelineMap()
{
    return renderTarget_.getGraphicsPipelineMap();
}

vk::RenderPass VulkanBackbuffer::frameRenderPass(uint64_t imageIndex)
{
    const size_t index = size_t(imageIndex);
    vk::RenderPass pass = renderTarget_.renderPass();
    if (!imagesDrawn_.at(index) && loadOp_ == vk::AttachmentLoadOp::eLoad)
        pass = renderTarget_.clearingRenderPass(vulkanBackend().device());
    imagesDrawn_[index] = true;
    return pass;
}

} // namespace Veyr
