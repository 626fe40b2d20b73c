// The staging upload of a mesh (1000 vertices, 40,000 bytes, through the meshes' 8192-byte
// staging buffer) next to a bare loop of the same five copy-submit-wait rounds on the same
// lavapipe device, and next to one bare copy of all the bytes.
#include "BenchVulkanDevice.h"
#include "render/MeshTypes.h"
#include "render/vulkan/VulkanStaging.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Veyr;

namespace {

constexpr uint64_t kStagingSize = 8192;
constexpr uint64_t kBytes = 1000 * sizeof(Vertex);

// The benchmarks' lavapipe device, one command buffer and fence on it, and a device-local
// destination; made once for the whole binary.
struct Device : VeyrBench::BenchVulkanDevice {
    Device()
    {
        pool = device->createCommandPoolUnique(
            vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, 0));
        commandBuffer = std::move(device->allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
        fence = device->createFenceUnique({});
        destination = Vulkan::createVertexBuffer(physicalDevice, device.get(), kBytes);
        source.resize(kBytes);
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = uint8_t(i);
    }

    vk::UniqueCommandPool pool;
    vk::UniqueCommandBuffer commandBuffer;
    vk::UniqueFence fence;
    VulkanDeviceMappedBuffer destination;
    std::vector<uint8_t> source;
};

Device& theDevice()
{
    static Device d;
    return d;
}

void BM_StagingUpload(benchmark::State& state)
{
    Device& d = theDevice();
    VulkanStagingBuffer staging(d.physicalDevice, d.device.get(), kStagingSize);
    for (auto _ : state)
        staging.upload(d.queue, d.commandBuffer.get(), d.fence.get(), d.source.data(), kBytes,
                       d.destination.buffer());
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}
BENCHMARK(BM_StagingUpload);

// The same rounds written out by hand against the raw C entry points.
void bareRounds(benchmark::State& state, uint64_t chunk)
{
    Device& d = theDevice();
    VulkanDeviceMappedBuffer staging = Vulkan::createStagingBuffer(d.physicalDevice, d.device.get(), chunk);
    const VkDevice device = d.device.get();
    const VkQueue queue = d.queue;
    const VkCommandBuffer cb = d.commandBuffer.get();
    const VkFence fence = d.fence.get();
    const VkBuffer src = staging.buffer();
    const VkBuffer dst = d.destination.buffer();
    void* mapped = nullptr;
    vkMapMemory(device, staging.deviceMemory(), 0, chunk, 0, &mapped);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    for (auto _ : state) {
        for (uint64_t offset = 0; offset < kBytes; offset += chunk) {
            const uint64_t length = std::min(chunk, kBytes - offset);
            std::memcpy(mapped, d.source.data() + offset, length);
            vkBeginCommandBuffer(cb, &begin);
            const VkBufferCopy region{0, offset, length};
            vkCmdCopyBuffer(cb, src, dst, 1, &region);
            vkEndCommandBuffer(cb);
            vkResetFences(device, 1, &fence);
            vkQueueSubmit(queue, 1, &submit, fence);
            vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
        }
    }
    vkUnmapMemory(device, staging.deviceMemory());
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void BM_StagingUploadBaseline_Chunks(benchmark::State& state) { bareRounds(state, kStagingSize); }
BENCHMARK(BM_StagingUploadBaseline_Chunks);

// One round of all 40,000 bytes: what the chunking costs over a staging buffer of the full size.
void BM_StagingUploadBaseline_OneCopy(benchmark::State& state) { bareRounds(state, kBytes); }
BENCHMARK(BM_StagingUploadBaseline_OneCopy);

} // namespace
