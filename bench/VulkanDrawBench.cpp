// Recording the draws of N PureColor entities (a mesh each, one render target) with
// VulkanEntity::draw, next to a bare recording of the same work on the same lavapipe device:
// per entity an 80-byte uniform write into mapped memory, the pipeline, vertex, index and
// descriptor-set binds and the indexed draw. Both record into one command buffer inside one
// render pass and submit nothing. Also the per-frame preparation walk over prepared entities.
#include "BenchVulkanDevice.h"
#include "render/MeshGenerators.h"
#include "render/vulkan/VulkanEntity.h"
#include "render/vulkan/VulkanPipelines.h"
#include "render/vulkan/VulkanShaders.h"

#include <benchmark/benchmark.h>
#include <glm/gtc/type_ptr.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Veyr;

namespace {

constexpr uint32_t kSlots = 2;
constexpr uint32_t kSide = 64;

// The application's device, a borrowed backend on it, and one colour target. Made once for the
// whole binary.
struct DrawDevice : VeyrBench::BenchBorrowedBackend {
    DrawDevice()
        : BenchBorrowedBackend({VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME}),
          target(physicalDevice, device.get(), kSide, kSide, vk::ImageUsageFlagBits::eColorAttachment)
    {
        const vk::Device d = device.get();
        pool = d.createCommandPoolUnique(
            vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, 0));
        commandBuffer = std::move(d.allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
        const std::vector<Vertex> quad = {
            {{-1.f, -1.f, 0.f, 1.f}}, {{1.f, -1.f, 0.f, 1.f}}, {{1.f, 1.f, 0.f, 1.f}}, {{-1.f, 1.f, 0.f, 1.f}}};
        const std::vector<int> indices = {0, 1, 2, 2, 3, 0};
        for (int i = 0; i < 256; ++i) {
            auto entity = std::static_pointer_cast<VulkanEntity>(backend->createEntity());
            entity->setShader(Shader::PureColor);
            entity->setMesh(backend->createMeshFromVertices(quad, indices));
            entity->color = glm::vec4(float(i) / 256.f, 0.5f, 0.25f, 1.f);
            entity->ensureResources(kSlots, target.renderPass.get(), pipelines);
            entities.push_back(std::move(entity));
        }
    }
    ~DrawDevice()
    {
        entities.clear();
        pipelines = VulkanGraphicsPipelineMap();
        backend.reset();
        device->waitIdle();
    }

    // What the frame loop does before it records (the entities' count of draws in the frame
    // starts there), outside the measured time of the draws; the bare loop pays the same.
    void prepare(benchmark::State& state)
    {
        state.PauseTiming();
        for (auto& e : entities)
            e->ensureResources(kSlots, target.renderPass.get(), pipelines);
        state.ResumeTiming();
    }

    void beginFrame() { target.beginFrame(commandBuffer.get(), {0.f, 0.f, 0.f, 1.f}); }
    void endFrame()
    {
        commandBuffer->endRenderPass();
        commandBuffer->end();
    }

    VeyrBench::BenchColourTarget target;
    vk::UniqueCommandPool pool;
    vk::UniqueCommandBuffer commandBuffer;
    VulkanGraphicsPipelineMap pipelines;
    std::vector<std::shared_ptr<VulkanEntity>> entities;
};

DrawDevice& theDevice()
{
    static DrawDevice d;
    return d;
}

const glm::mat4 kViewProjection(1.f);

void BM_EntityDraws(benchmark::State& state)
{
    DrawDevice& d = theDevice();
    const size_t n = size_t(state.range(0));
    for (auto _ : state) {
        d.prepare(state);
        d.beginFrame();
        for (size_t i = 0; i < n; ++i)
            d.entities[i]->draw(d.commandBuffer.get(), 0, glm::mat4(1.f), kViewProjection, ~0u, d.pipelines);
        d.endFrame();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_EntityDraws)->Arg(16)->Arg(256);

// The same commands by hand: the entities' own sets, one mapped buffer of blocks.
void BM_EntityDrawsBaseline_Bare(benchmark::State& state)
{
    DrawDevice& d = theDevice();
    const size_t n = size_t(state.range(0));
    for (auto& e : d.entities)
        e->ensureResources(kSlots, d.target.renderPass.get(), d.pipelines);
    const VulkanGraphicsPipeline& pipeline = d.pipelines.getGraphicsPipeline(Shader::PureColor, BlendMode::Off);
    const vk::Pipeline vkPipeline = pipeline.graphicsPipeline();
    const vk::PipelineLayout layout = d.entities[0]->getShader().graphicsPipelineLayout();
    const uint64_t stride =
        std::max<uint64_t>(80, d.physicalDevice.getProperties().limits.minUniformBufferOffsetAlignment);
    VulkanDeviceMappedBuffer blocks =
        Vulkan::createUniformBuffer(d.physicalDevice, d.device.get(), stride * d.entities.size());
    auto* mapped = static_cast<uint8_t*>(d.device->mapMemory(blocks.deviceMemory(), 0, VK_WHOLE_SIZE));
    struct Item {
        vk::Buffer vertices, indices;
        uint32_t count;
        vk::DescriptorSet set;
        glm::vec4 color;
    };
    std::vector<Item> items;
    for (auto& e : d.entities) {
        const auto& mesh = static_cast<const VulkanMesh&>(*e->mesh());
        items.push_back({mesh.vertexBuffer(), mesh.indexBuffer(), uint32_t(mesh.indicesSize()),
                         e->descriptorSet(vkPipeline, 0), e->color});
    }
    const vk::DeviceSize offset = 0;
    for (auto _ : state) {
        d.prepare(state);
        d.beginFrame();
        const vk::CommandBuffer cb = d.commandBuffer.get();
        for (size_t i = 0; i < n; ++i) {
            const Item& item = items[i];
            const glm::mat4 mvp = kViewProjection * glm::mat4(1.f);
            std::memcpy(mapped + i * stride, glm::value_ptr(mvp), 64);
            std::memcpy(mapped + i * stride + 64, glm::value_ptr(item.color), 16);
            cb.bindPipeline(vk::PipelineBindPoint::eGraphics, vkPipeline);
            cb.bindVertexBuffers(0, 1, &item.vertices, &offset);
            cb.bindIndexBuffer(item.indices, 0, vk::IndexType::eUint32);
            cb.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, layout, 0, 1, &item.set, 0, nullptr);
            cb.drawIndexed(item.count, 1, 0, 0, 0);
        }
        d.endFrame();
        benchmark::DoNotOptimize(mapped);
    }
    d.device->unmapMemory(blocks.deviceMemory());
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_EntityDrawsBaseline_Bare)->Arg(16)->Arg(256);

// What the render pass does to every entity before each frame once all is prepared.
void BM_EntityDrawsReport_EnsureResourcesPrepared(benchmark::State& state)
{
    DrawDevice& d = theDevice();
    for (auto _ : state)
        for (auto& e : d.entities)
            e->ensureResources(kSlots, d.target.renderPass.get(), d.pipelines);
    state.SetItemsProcessed(int64_t(state.iterations() * d.entities.size()));
}
BENCHMARK(BM_EntityDrawsReport_EnsureResourcesPrepared);

} // namespace
