// Recording the draws of N PureColor entities (a mesh each, one render target) with
// VulkanEntity::draw, next to a bare recording of the same work on the same lavapipe device:
// per entity an 80-byte uniform write into mapped memory, the pipeline, vertex, index and
// descriptor-set binds and the indexed draw. Both record into one command buffer inside one
// render pass and submit nothing. Also the per-frame preparation walk over prepared entities.
#include "common/AppLifecycleManager.h"
#include "render/MeshGenerators.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanBackendFactories.h"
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

// The application's device, a borrowed backend on it, and one target: an image, its view, a
// render pass of one colour attachment and a framebuffer. Made once for the whole binary.
struct DrawDevice {
    DrawDevice()
    {
        ::setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        const vk::ApplicationInfo app("VeyrBench", 1, nullptr, 0, VK_API_VERSION_1_1);
        instance = vk::createInstanceUnique(vk::InstanceCreateInfo({}, &app));
        physicalDevice = instance->enumeratePhysicalDevices().at(0);
        const float priority = 1.0f;
        const vk::DeviceQueueCreateInfo queueInfo({}, 0, 1, &priority);
        const char* extensions[] = {VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME};
        device = physicalDevice.createDeviceUnique(vk::DeviceCreateInfo({}, queueInfo, {}, extensions));
        queue = device->getQueue(0, 0);
        Veyr_VulkanTexture record{};
        record.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
        record.context.instance = reinterpret_cast<uint64_t>(static_cast<VkInstance>(instance.get()));
        record.context.physicalDevice = reinterpret_cast<uint64_t>(static_cast<VkPhysicalDevice>(physicalDevice));
        record.context.device = reinterpret_cast<uint64_t>(static_cast<VkDevice>(device.get()));
        record.context.graphicsQueue = record.context.presentationQueue = record.context.transferQueue =
            reinterpret_cast<uint64_t>(static_cast<VkQueue>(queue));
        backend = std::static_pointer_cast<VulkanBackend>(makeVulkanBorrowedBackend_Xcb(alm, record.header));

        const vk::Device d = device.get();
        image = Vulkan::createDeviceMappedImage2D(physicalDevice, d, {kSide, kSide}, 1, vk::Format::eR8G8B8A8Unorm,
                                                  vk::ImageTiling::eOptimal,
                                                  vk::ImageUsageFlagBits::eColorAttachment,
                                                  vk::MemoryPropertyFlagBits::eDeviceLocal, SharedTextureAccess::None)
                    .toTuple();
        view = d.createImageViewUnique(vk::ImageViewCreateInfo(
            {}, image.second.get(), vk::ImageViewType::e2D, vk::Format::eR8G8B8A8Unorm, {},
            vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1)));
        const vk::AttachmentDescription attachment(
            {}, vk::Format::eR8G8B8A8Unorm, vk::SampleCountFlagBits::e1, vk::AttachmentLoadOp::eClear,
            vk::AttachmentStoreOp::eStore, vk::AttachmentLoadOp::eDontCare, vk::AttachmentStoreOp::eDontCare,
            vk::ImageLayout::eUndefined, vk::ImageLayout::eShaderReadOnlyOptimal);
        const vk::AttachmentReference colour(0, vk::ImageLayout::eColorAttachmentOptimal);
        const vk::SubpassDescription subpass({}, vk::PipelineBindPoint::eGraphics, {}, colour);
        renderPass = d.createRenderPassUnique(vk::RenderPassCreateInfo({}, attachment, subpass));
        framebuffer = d.createFramebufferUnique(
            vk::FramebufferCreateInfo({}, renderPass.get(), view.get(), kSide, kSide, 1));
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
            entity->ensureResources(kSlots, renderPass.get(), pipelines);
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
            e->ensureResources(kSlots, renderPass.get(), pipelines);
        state.ResumeTiming();
    }

    void beginFrame()
    {
        const vk::CommandBuffer cb = commandBuffer.get();
        cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eSimultaneousUse));
        const vk::ClearValue clear(vk::ClearColorValue(std::array<float, 4>{0.f, 0.f, 0.f, 1.f}));
        cb.beginRenderPass(vk::RenderPassBeginInfo(renderPass.get(), framebuffer.get(),
                                                   vk::Rect2D({0, 0}, {kSide, kSide}), clear),
                           vk::SubpassContents::eInline);
        cb.setViewport(0, vk::Viewport(0.f, 0.f, float(kSide), float(kSide), 0.f, 1.f));
        cb.setScissor(0, vk::Rect2D({0, 0}, {kSide, kSide}));
    }
    void endFrame()
    {
        commandBuffer->endRenderPass();
        commandBuffer->end();
    }

    vk::UniqueInstance instance;
    vk::PhysicalDevice physicalDevice;
    vk::UniqueDevice device;
    vk::Queue queue;
    AppLifecycleManager alm{false};
    std::shared_ptr<VulkanBackend> backend;
    std::pair<UniqueDeviceMemory, UniqueImage> image;
    vk::UniqueImageView view;
    vk::UniqueRenderPass renderPass;
    vk::UniqueFramebuffer framebuffer;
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
void BM_BareDraws(benchmark::State& state)
{
    DrawDevice& d = theDevice();
    const size_t n = size_t(state.range(0));
    for (auto& e : d.entities)
        e->ensureResources(kSlots, d.renderPass.get(), d.pipelines);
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
BENCHMARK(BM_BareDraws)->Arg(16)->Arg(256);

// What the render pass does to every entity before each frame once all is prepared.
void BM_EnsureResourcesPrepared(benchmark::State& state)
{
    DrawDevice& d = theDevice();
    for (auto _ : state)
        for (auto& e : d.entities)
            e->ensureResources(kSlots, d.renderPass.get(), d.pipelines);
    state.SetItemsProcessed(int64_t(state.iterations() * d.entities.size()));
}
BENCHMARK(BM_EnsureResourcesPrepared);

} // namespace
