// veyr_Compositor_submit of one layer of two 1440 x 1600 eye textures on the application's
// lavapipe device to the simulated compositor in this process (the client's borrowed backend,
// its shared render textures, the fence wait and the buffer flip), against two bare loops on
// the same device that move the same pixels into images of the same size: a transfer copy of
// both eyes, and one textured rectangle per eye drawn by a pipeline of their own. Each bare loop records one
// command buffer, submits it once and waits for one fence. The device's work runs on lavapipe's
// threads, so the times are real (wall-clock) times.
#include "BareTexturedQuad.h"
#include "BenchCompositor.h"
#include "BenchVulkanDevice.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace {

// The layer's resolution the simulated compositor asks for, and the application's eye textures.
constexpr uint32_t kWidth = 1440;
constexpr uint32_t kHeight = 1600;

const vk::ImageSubresourceRange kColour(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
const vk::ImageSubresourceLayers kColourLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1);

vk::ImageMemoryBarrier transition(vk::Image image, vk::AccessFlags from, vk::AccessFlags to, vk::ImageLayout oldLayout,
                                  vk::ImageLayout newLayout)
{
    return vk::ImageMemoryBarrier(from, to, oldLayout, newLayout, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                  image, kColour);
}

// An eye texture as an application renders it and hands it over: sampled, rendered into,
// copyable, left in the shader-read layout; and the record it submits.
struct EyeTexture {
    EyeTexture(VeyrBench::BenchVulkanDevice& d, vk::CommandPool pool, std::array<float, 4> colour)
        : target(d.physicalDevice, d.device.get(), kWidth, kHeight,
                 vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eSampled |
                     vk::ImageUsageFlagBits::eTransferSrc)
    {
        // A cleared frame leaves the image in the shader-read layout.
        vk::UniqueCommandBuffer cb = std::move(d.device->allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(pool, vk::CommandBufferLevel::ePrimary, 1))[0]);
        target.beginFrame(cb.get(), colour);
        cb->endRenderPass();
        cb->end();
        d.queue.submit(vk::SubmitInfo({}, {}, cb.get()));
        d.queue.waitIdle();

        record.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
        record.context.instance = reinterpret_cast<uint64_t>(static_cast<VkInstance>(d.instance.get()));
        record.context.physicalDevice = reinterpret_cast<uint64_t>(static_cast<VkPhysicalDevice>(d.physicalDevice));
        record.context.device = reinterpret_cast<uint64_t>(static_cast<VkDevice>(d.device.get()));
        record.context.graphicsQueue = record.context.presentationQueue = record.context.transferQueue =
            reinterpret_cast<uint64_t>(static_cast<VkQueue>(d.queue));
        record.deviceMemory = reinterpret_cast<uint64_t>(static_cast<VkDeviceMemory>(target.image.first.get()));
        record.image = reinterpret_cast<uint64_t>(static_cast<VkImage>(image()));
        record.imageView = reinterpret_cast<uint64_t>(static_cast<VkImageView>(target.view.get()));
        record.width = kWidth;
        record.height = kHeight;
    }

    vk::Image image() const { return target.image.second.get(); }

    VeyrBench::BenchColourTarget target;
    Veyr_VulkanTexture record{};
};

// The application's device and its two eye textures, made once for the binary. The compositor
// client, which owns a backend on the device, goes before the device.
struct SubmitDevice : VeyrBench::BenchVulkanDevice {
    SubmitDevice()
        : BenchVulkanDevice({VK_KHR_EXTERNAL_MEMORY_EXTENSION_NAME, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME}),
          pool(device->createCommandPoolUnique(
              vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, 0))),
          commandBuffer(std::move(device->allocateCommandBuffersUnique(
              vk::CommandBufferAllocateInfo(pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0])),
          fence(device->createFenceUnique(vk::FenceCreateInfo())),
          left(*this, pool.get(), {1.f, 0.f, 0.f, 1.f}),
          right(*this, pool.get(), {0.f, 0.f, 1.f, 1.f})
    {
    }
    ~SubmitDevice() { device->waitIdle(); }

    // Ends the recording, submits it and waits for it.
    void submitAndWait()
    {
        commandBuffer->end();
        queue.submit(vk::SubmitInfo({}, {}, commandBuffer.get()), fence.get());
        (void)device->waitForFences(fence.get(), VK_TRUE, UINT64_MAX);
        device->resetFences(fence.get());
    }

    vk::UniqueCommandPool pool;
    vk::UniqueCommandBuffer commandBuffer;
    vk::UniqueFence fence;
    EyeTexture left;
    EyeTexture right;
};

SubmitDevice& theDevice()
{
    static SubmitDevice d;
    return d;
}

// The destinations of the bare loops, one per eye: sampled afterwards as the compositor samples.
struct BareDestinations {
    explicit BareDestinations(SubmitDevice& d)
    {
        for (int eye = 0; eye < 2; ++eye)
            images.emplace_back(std::make_unique<VeyrBench::BenchColourTarget>(
                d.physicalDevice, d.device.get(), kWidth, kHeight,
                vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eSampled |
                    vk::ImageUsageFlagBits::eTransferDst));
    }
    vk::Image image(int eye) const { return images[size_t(eye)]->image.second.get(); }
    std::vector<std::unique_ptr<VeyrBench::BenchColourTarget>> images;
};


void BM_CompositorSubmit(benchmark::State& state)
{
    SubmitDevice& d = theDevice();
    const VeyrBench::BenchCompositorHandles handles(Veyr_ClientCapabilities_EyeTracking, true);
    if (uint32_t(handles.layer().width) != kWidth || uint32_t(handles.layer().height) != kHeight) {
        state.SkipWithError("the compositor asked for another resolution");
        return;
    }
    Veyr_CompositorLayerSubmitInfo submit{};
    submit.layerId = handles.layer().layerId;
    submit.pose.orientation.w = 1.f;
    submit.left = {&d.left.record.header, {0.f, 0.f, 1.f, 1.f}};
    submit.right = {&d.right.record.header, {0.f, 0.f, 1.f, 1.f}};
    // The first two frames make both buffers' shared textures.
    for (int i = 0; i < 2; ++i)
        if (veyr_Compositor_submit(handles.compositor(), &submit, 1) != Veyr_ErrorCode_None) {
            state.SkipWithError("veyr_Compositor_submit failed");
            return;
        }
    for (auto _ : state)
        if (veyr_Compositor_submit(handles.compositor(), &submit, 1) != Veyr_ErrorCode_None) {
            state.SkipWithError("veyr_Compositor_submit failed");
            break;
        }
}
BENCHMARK(BM_CompositorSubmit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: both eyes moved with a transfer copy, each image taken to the transfer layouts and
// back to the shader-read one.
void BM_CompositorSubmitBaseline_CopyImage(benchmark::State& state)
{
    SubmitDevice& d = theDevice();
    BareDestinations destinations(d);
    const std::array<vk::Image, 2> sources = {d.left.image(), d.right.image()};
    const vk::CommandBuffer cb = d.commandBuffer.get();
    const vk::ImageCopy region(kColourLayers, {0, 0, 0}, kColourLayers, {0, 0, 0}, {kWidth, kHeight, 1});
    using Access = vk::AccessFlagBits;
    using Layout = vk::ImageLayout;
    for (auto _ : state) {
        cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        std::vector<vk::ImageMemoryBarrier> before;
        std::vector<vk::ImageMemoryBarrier> after;
        for (int eye = 0; eye < 2; ++eye) {
            before.push_back(transition(sources[eye], Access::eColorAttachmentWrite, Access::eTransferRead,
                                        Layout::eShaderReadOnlyOptimal, Layout::eTransferSrcOptimal));
            before.push_back(transition(destinations.image(eye), Access::eShaderRead, Access::eTransferWrite,
                                        Layout::eUndefined, Layout::eTransferDstOptimal));
            after.push_back(transition(sources[eye], Access::eTransferRead, Access::eShaderRead,
                                       Layout::eTransferSrcOptimal, Layout::eShaderReadOnlyOptimal));
            after.push_back(transition(destinations.image(eye), Access::eTransferWrite, Access::eShaderRead,
                                       Layout::eTransferDstOptimal, Layout::eShaderReadOnlyOptimal));
        }
        const vk::PipelineStageFlags earlierUse =
            vk::PipelineStageFlagBits::eColorAttachmentOutput | vk::PipelineStageFlagBits::eFragmentShader;
        cb.pipelineBarrier(earlierUse, vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, before);
        for (int eye = 0; eye < 2; ++eye)
            cb.copyImage(sources[eye], Layout::eTransferSrcOptimal, destinations.image(eye),
                         Layout::eTransferDstOptimal, region);
        cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eFragmentShader, {}, {},
                           {}, after);
        d.submitAndWait();
    }
}
BENCHMARK(BM_CompositorSubmitBaseline_CopyImage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: one textured rectangle per eye over the whole destination, in a render pass per eye.
void BM_CompositorSubmitBaseline_TexturedQuads(benchmark::State& state)
{
    SubmitDevice& d = theDevice();
    BareDestinations destinations(d);
    const VeyrBench::BareTexturedQuad quad(d.physicalDevice, d.device.get(), kWidth, kHeight,
                                           {d.left.target.view.get(), d.right.target.view.get()});
    std::array<vk::UniqueFramebuffer, 2> framebuffers;
    for (int eye = 0; eye < 2; ++eye)
        framebuffers[size_t(eye)] = quad.makeFramebuffer(d.device.get(), destinations.images[size_t(eye)]->view.get());
    const vk::CommandBuffer cb = d.commandBuffer.get();
    for (auto _ : state) {
        cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        for (size_t eye = 0; eye < 2; ++eye)
            quad.record(cb, framebuffers[eye].get(), eye);
        d.submitAndWait();
    }
}
BENCHMARK(BM_CompositorSubmitBaseline_TexturedQuads)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
