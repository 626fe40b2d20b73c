// A repeated load into a Vulkan texture that already has its image (the same shape each time),
// next to a bare upload of the same bytes on the same lavapipe device: memcpy into a mapped
// staging buffer, the two barriers and the copy, submit, fence wait.
#include "BenchVulkanDevice.h"
#include "render/Texture.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace Veyr;

namespace {

// The application's device as a borrowed backend sees it.
struct AppDevice : VeyrBench::BenchBorrowedBackend {
    AppDevice() : BenchBorrowedBackend({VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME}) {}
};

// The device is a function-local static, built by whichever benchmark asks first and kept until
// the program exits. Every benchmark here calls this before its timed loop, so creating the device
// is never part of a measurement.
AppDevice& theDevice()
{
    static AppDevice d;
    return d;
}

// Fills the image with bytes that step by 13 and wrap at 256: byte 20 is 260, stored as 4. The
// bound is the size the image itself reports for the layer, so the fill follows the format's own
// layout.
Image pattern(ImageFormat format, uint64_t side)
{
    Image image;
    image.allocate(format, {side, side}, 1, 1);
    uint8_t* data = image.getData(0, 0);
    for (uint64_t i = 0; i < image.bytesPerLayer(0); ++i)
        data[i] = uint8_t(i * 13);
    return image;
}

// Times load on one texture with one unchanged image, so the shape is the same in every iteration.
// The format decides which path is measured: the callers pass BGRA32 or RGBA32.
void repeatedLoad(benchmark::State& state, ImageFormat format)
{
    AppDevice& d = theDevice();
    const uint64_t side = uint64_t(state.range(0));
    const Image image = pattern(format, side);
    std::shared_ptr<ITexture> texture = d.backend->createTexture();
    texture->load(image); // the first load makes the image; the loop measures the repeats
    for (auto _ : state)
        texture->load(image);
    // Both formats used here take four bytes a pixel, so a side of 1024 counts 4,194,304 bytes per
    // iteration and a side of 256 counts 262,144.
    state.SetBytesProcessed(int64_t(state.iterations() * side * side * 4));
}

void BM_TextureRepeatedLoadBGRA(benchmark::State& state)
{
    repeatedLoad(state, ImageFormat::BGRA32);
}
BENCHMARK(BM_TextureRepeatedLoadBGRA)->Arg(1024)->Arg(256)->UseRealTime();

// RGBA is converted to BGRA on the host first.
void BM_TextureRepeatedLoadBGRAReport_RGBAConvertedFirst(benchmark::State& state)
{
    repeatedLoad(state, ImageFormat::RGBA32);
}
BENCHMARK(BM_TextureRepeatedLoadBGRAReport_RGBAConvertedFirst)->Arg(1024)->UseRealTime();

// The same bytes by hand: a kept mapping, one command buffer and fence made up front.
void BM_TextureRepeatedLoadBGRABaseline_Upload(benchmark::State& state)
{
    AppDevice& d = theDevice();
    const vk::Device device = d.device.get();
    const uint32_t side = uint32_t(state.range(0));
    const uint64_t bytes = uint64_t(side) * side * 4;
    const Image image = pattern(ImageFormat::BGRA32, side);
    // The target is device-local with optimal tiling, so the host cannot simply memcpy pixels into
    // it; that is why the bytes go through a staging buffer and a recorded copy.
    auto [memory, target] = Vulkan::createDeviceMappedImage2D(
                                d.physicalDevice, device, {side, side}, 1, vk::Format::eB8G8R8A8Unorm,
                                vk::ImageTiling::eOptimal,
                                vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled,
                                vk::MemoryPropertyFlagBits::eDeviceLocal, SharedTextureAccess::None)
                                .toTuple();
    VulkanDeviceMappedBuffer staging = Vulkan::createStagingBuffer(d.physicalDevice, device, bytes);
    // Mapped once and kept for the whole run. No flush follows the memcpy in the loop, so the
    // staging memory has to be host-coherent.
    void* mapped = device.mapMemory(staging.deviceMemory(), 0, bytes);
    // The pool belongs to queue family 0, so d.queue must come from that family. The reset flag is
    // what allows begin() to implicitly reset the same command buffer in each iteration.
    vk::UniqueCommandPool pool = device.createCommandPoolUnique(
        vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, 0));
    vk::UniqueCommandBuffer cb = std::move(device.allocateCommandBuffersUnique(
        vk::CommandBufferAllocateInfo(pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
    vk::UniqueFence fence = device.createFenceUnique({});
    const vk::ImageSubresourceRange range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
    for (auto _ : state) {
        // The staging buffer can be overwritten here because the previous iteration waited on its
        // fence, so no copy is still reading it.
        std::memcpy(mapped, image.getData(0, 0), bytes);
        cb->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        // Starting from eUndefined discards the old texels, which costs nothing because the copy
        // replaces all of them. It also lets the first iteration and the later ones, which find
        // the image in the shader-read layout, share one barrier.
        cb->pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                            vk::ImageMemoryBarrier({}, vk::AccessFlagBits::eTransferWrite, vk::ImageLayout::eUndefined,
                                                   vk::ImageLayout::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                   VK_QUEUE_FAMILY_IGNORED, target.get(), range));
        // Zero row length and image height mean tightly packed rows of side * 4 bytes, matching
        // the staging size.
        cb->copyBufferToImage(staging.buffer(), target.get(), vk::ImageLayout::eTransferDstOptimal,
                              vk::BufferImageCopy(0, 0, 0,
                                                  vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                                                  {}, vk::Extent3D(side, side, 1)));
        cb->pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eFragmentShader, {}, {},
                            {},
                            vk::ImageMemoryBarrier(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eShaderRead,
                                                   vk::ImageLayout::eTransferDstOptimal,
                                                   vk::ImageLayout::eShaderReadOnlyOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                   VK_QUEUE_FAMILY_IGNORED, target.get(), range));
        cb->end();
        // A fence must be unsignalled when submitted, and from the second iteration on it is still
        // signalled by the previous upload.
        device.resetFences(fence.get());
        d.queue.submit(vk::SubmitInfo({}, {}, cb.get()), fence.get());
        (void)device.waitForFences(fence.get(), VK_TRUE, UINT64_MAX);
    }
    device.unmapMemory(staging.deviceMemory());
    // Counts the same bytes per iteration as repeatedLoad, so the two throughputs can be compared
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_TextureRepeatedLoadBGRABaseline_Upload)->Arg(1024)->Arg(256)->UseRealTime();

} // namespace
