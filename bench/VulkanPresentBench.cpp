// One presented frame on an XCB window of an Xvfb the benchmark starts, lavapipe drawing:
// - through the back buffer: a pass without items cleared each frame (drawWithoutWaiting: the
//   size check, the kept predraw, the wait for the frame slot, acquisition, recording, submission
//   and present), against a bare loop on a swap chain of the same surface, size, image count and
//   present mode (vkAcquireNextImageKHR, the clear recorded every frame, vkQueueSubmit,
//   vkQueuePresentKHR) with the same two frame slots;
// - the kept predraw alone: the back buffer's check that nothing changed, handed on to its
//   render target.
// The presentation runs on the X server and lavapipe's threads, so the times are real times.
#include "common/AppLifecycleManager.h"
#include "render/RenderPass.h"
#include "render/WindowCreateParams.h"
#include "render/vulkan/VulkanBackbuffer.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanBackendFactories.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

// The X server of the window tests, whose header also brings GoogleTest's. Xlib's macros break
// that header and the library's: after them.
#include <gtest/gtest.h>

#include "platform/linux/XDisplay.h"
#include "support/XvfbFixture.h"

using namespace Veyr;

namespace {

constexpr glm::ivec2 kSize(256, 256);
constexpr uint32_t kImages = 3;
constexpr size_t kSlots = 2;
constexpr uint64_t kNoTimeout = std::numeric_limits<uint64_t>::max();

// One X server and one windowed backend for the whole binary; the window's back buffer is made
// and dropped by each benchmark, so that the bare loop may own the surface's swap chain alone.
struct PresentSetup {
    PresentSetup()
    {
        ::setenv("VK_ICD_FILENAMES", VEYR_LAVAPIPE_MANIFEST, 1);
        ::unsetenv("VEYR_VLK_REQUIRE_VALIDATION");
        if (!xvfb.ok())
            return;
        WindowCreateParams params;
        params.size = kSize;
        backend = std::static_pointer_cast<VulkanBackend>(
            makeVulkanWindowedBackend_Xcb(alm, connectToX(), params, false));
    }
    ~PresentSetup()
    {
        if (backend)
            backend->device().waitIdle();
        backend.reset();
    }

    VeyrTest::XvfbServer xvfb;
    AppLifecycleManager alm{false};
    std::shared_ptr<VulkanBackend> backend;
};

PresentSetup& setup()
{
    static PresentSetup instance;
    return instance;
}

bool ready(benchmark::State& state)
{
    if (setup().backend)
        return true;
    state.SkipWithError(setup().xvfb.ok() ? "no windowed Vulkan backend on Xvfb" : setup().xvfb.error().c_str());
    return false;
}

std::shared_ptr<VulkanBackbuffer> makeBackbuffer()
{
    return std::static_pointer_cast<VulkanBackbuffer>(setup().backend->backbufferPtr());
}

void BM_BackbufferFrame(benchmark::State& state)
{
    if (!ready(state))
        return;
    VulkanBackend& backend = *setup().backend;
    {
        std::shared_ptr<IRenderTarget> backbuffer = makeBackbuffer();
        backbuffer->setClearColor(glm::vec4(0.2f, 0.4f, 0.6f, 1.f));
        std::unique_ptr<IRenderPass> pass = backbuffer->createRenderPass(nullptr, nullptr);
        pass->drawWithoutWaiting(LoadAction::Clear); // builds the swap chain and the frame slots
        for (auto _ : state)
            pass->drawWithoutWaiting(LoadAction::Clear);
    }
    backend.device().waitIdle();
}
BENCHMARK(BM_BackbufferFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bare loop's swap chain, render pass, framebuffers, a command buffer per frame slot and
// the two frame slots' semaphores and fences.
struct BareSwapchain {
    explicit BareSwapchain(VulkanBackend& backend) : device(backend.device())
    {
        const vk::SurfaceCapabilitiesKHR caps = backend.physicalDevice().getSurfaceCapabilitiesKHR(backend.surface());
        const vk::Extent2D extent = caps.currentExtent;
        swapchain = device.createSwapchainKHRUnique(vk::SwapchainCreateInfoKHR(
            {}, backend.surface(), kImages, vk::Format::eB8G8R8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear, extent, 1,
            vk::ImageUsageFlagBits::eColorAttachment, vk::SharingMode::eExclusive, {}, caps.currentTransform,
            vk::CompositeAlphaFlagBitsKHR::eOpaque, vk::PresentModeKHR::eFifoRelaxed, VK_TRUE));
        images = device.getSwapchainImagesKHR(swapchain.get());
        const vk::AttachmentDescription attachment(
            {}, vk::Format::eB8G8R8A8Unorm, vk::SampleCountFlagBits::e1, vk::AttachmentLoadOp::eClear,
            vk::AttachmentStoreOp::eStore, vk::AttachmentLoadOp::eDontCare, vk::AttachmentStoreOp::eDontCare,
            vk::ImageLayout::eUndefined, vk::ImageLayout::ePresentSrcKHR);
        const vk::AttachmentReference colour(0, vk::ImageLayout::eColorAttachmentOptimal);
        const vk::SubpassDescription subpass({}, vk::PipelineBindPoint::eGraphics, {}, colour);
        const vk::SubpassDependency dependency(VK_SUBPASS_EXTERNAL, 0,
                                               vk::PipelineStageFlagBits::eColorAttachmentOutput,
                                               vk::PipelineStageFlagBits::eColorAttachmentOutput, {},
                                               vk::AccessFlagBits::eColorAttachmentWrite);
        renderPass = device.createRenderPassUnique(vk::RenderPassCreateInfo({}, attachment, subpass, dependency));
        extent_ = extent;
        pool = device.createCommandPoolUnique(vk::CommandPoolCreateInfo(
            vk::CommandPoolCreateFlagBits::eResetCommandBuffer, backend.queueFamilyIndices().graphicsFamily));
        // One command buffer per frame in flight, recorded anew every frame as the back buffer's
        // pass records its clear every frame.
        commandBuffers = device.allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(pool.get(), vk::CommandBufferLevel::ePrimary, uint32_t(kSlots)));
        for (size_t i = 0; i < images.size(); ++i) {
            views.push_back(device.createImageViewUnique(vk::ImageViewCreateInfo(
                {}, images[i], vk::ImageViewType::e2D, vk::Format::eB8G8R8A8Unorm, {},
                vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1))));
            const vk::ImageView view = views.back().get();
            framebuffers.push_back(device.createFramebufferUnique(
                vk::FramebufferCreateInfo({}, renderPass.get(), view, extent.width, extent.height, 1)));
        }
        for (size_t s = 0; s < kSlots; ++s) {
            imageAvailable.push_back(device.createSemaphoreUnique({}));
            renderFinished.push_back(device.createSemaphoreUnique({}));
            fences.push_back(device.createFenceUnique(vk::FenceCreateInfo(vk::FenceCreateFlagBits::eSignaled)));
        }
        imagesInFlight.assign(images.size(), vk::Fence());
    }
    ~BareSwapchain() { device.waitIdle(); }

    void frame(vk::Queue graphics, vk::Queue presentation)
    {
        const vk::Fence fence = fences[slot].get();
        (void)device.waitForFences(fence, VK_TRUE, kNoTimeout);
        const uint32_t image =
            device.acquireNextImageKHR(swapchain.get(), kNoTimeout, imageAvailable[slot].get(), {}).value;
        if (imagesInFlight[image])
            (void)device.waitForFences(imagesInFlight[image], VK_TRUE, kNoTimeout);
        imagesInFlight[image] = fence;
        const vk::PipelineStageFlags stage = vk::PipelineStageFlagBits::eColorAttachmentOutput;
        const vk::Semaphore wait = imageAvailable[slot].get();
        const vk::Semaphore signal = renderFinished[slot].get();
        const vk::CommandBuffer cb = commandBuffers[slot].get();
        const vk::ClearValue clear{vk::ClearColorValue(std::array<float, 4>{0.2f, 0.4f, 0.6f, 1.f})};
        cb.reset();
        cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        cb.beginRenderPass(vk::RenderPassBeginInfo(renderPass.get(), framebuffers[image].get(),
                                                   vk::Rect2D({0, 0}, extent_), clear),
                           vk::SubpassContents::eInline);
        cb.endRenderPass();
        cb.end();
        device.resetFences(fence);
        graphics.submit(vk::SubmitInfo(wait, stage, cb, signal), fence);
        const vk::SwapchainKHR chain = swapchain.get();
        (void)presentation.presentKHR(vk::PresentInfoKHR(signal, chain, image));
        slot = (slot + 1) % kSlots;
    }

    vk::Device device;
    vk::Extent2D extent_;
    vk::UniqueSwapchainKHR swapchain;
    std::vector<vk::Image> images;
    vk::UniqueRenderPass renderPass;
    std::vector<vk::UniqueImageView> views;
    std::vector<vk::UniqueFramebuffer> framebuffers;
    vk::UniqueCommandPool pool;
    std::vector<vk::UniqueCommandBuffer> commandBuffers;
    std::vector<vk::UniqueSemaphore> imageAvailable;
    std::vector<vk::UniqueSemaphore> renderFinished;
    std::vector<vk::UniqueFence> fences;
    std::vector<vk::Fence> imagesInFlight;
    size_t slot = 0;
};

void BM_BackbufferFrameBaseline_Swapchain(benchmark::State& state)
{
    if (!ready(state))
        return;
    VulkanBackend& backend = *setup().backend;
    BareSwapchain bare(backend);
    bare.frame(backend.graphicsQueue(), backend.presentationQueue());
    for (auto _ : state)
        bare.frame(backend.graphicsQueue(), backend.presentationQueue());
}
BENCHMARK(BM_BackbufferFrameBaseline_Swapchain)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BackbufferFrameReport_KeptPredraw(benchmark::State& state)
{
    if (!ready(state))
        return;
    VulkanBackend& backend = *setup().backend;
    {
        std::shared_ptr<VulkanBackbuffer> backbuffer = makeBackbuffer();
        IVulkanRenderTarget::State frame;
        frame.size = backbuffer->size();
        frame.loadOp = vk::AttachmentLoadOp::eClear;
        backbuffer->predraw(frame);
        frame.size = glm::ivec2(int(backbuffer->extent2D().width), int(backbuffer->extent2D().height));
        for (auto _ : state)
            backbuffer->predraw(frame);
    }
    backend.device().waitIdle();
}
BENCHMARK(BM_BackbufferFrameReport_KeptPredraw);

} // namespace
