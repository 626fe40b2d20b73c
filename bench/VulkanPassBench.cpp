// The render pass on a lavapipe device, each next to a bare loop on the same device:
// - a frame of N PureColor entities drawn into a 256 x 256 render texture (drawWithoutWaiting,
//   then the wait of an injected fence) against recording the same draws into a prebuilt render
//   pass and framebuffer, submitting them and waiting for a fence;
// - one submission of the compositor client's road for a 1440 x 1600 application texture (wrap
//   from the cache, set on the entity, a new pass, drawWithoutWaiting, the pass's release, which
//   waits for the frame) against drawing the same textured quad with a prebuilt render pass,
//   framebuffer, pipeline and descriptor set, then submitting and waiting for a fence.
// The device's work runs on lavapipe's own threads, so the times are real (wall-clock) times.
#include "BenchVulkanDevice.h"
#include "render/RenderTarget.h"
#include "render/vulkan/VulkanEntity.h"
#include "render/vulkan/VulkanPipelines.h"
#include "render/vulkan/VulkanRenderPass.h"
#include "render/vulkan/VulkanShaders.h"

#include <benchmark/benchmark.h>
#include <glm/gtc/type_ptr.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Veyr;

namespace {

constexpr uint32_t kSide = 256;
constexpr size_t kMaxEntities = 256;

// The whole target, the whole texture on it; lower-left, upper-left, upper-right faces the
// pipelines' front under the clip-space correction, so nothing is culled.
const std::vector<Vertex> kQuad = {{{-1.f, -1.f, 0.f, 1.f}, {0.f, 1.f}},
                                   {{-1.f, 1.f, 0.f, 1.f}, {0.f, 0.f}},
                                   {{1.f, 1.f, 0.f, 1.f}, {1.f, 0.f}},
                                   {{1.f, -1.f, 0.f, 1.f}, {1.f, 1.f}}};
const std::vector<int> kQuadIndices = {0, 1, 2, 0, 2, 3};

// The application's device, a borrowed backend on it, and the entities both loops draw.
struct PassDevice : VeyrBench::BenchBorrowedBackend {
    PassDevice()
        : BenchBorrowedBackend({VK_KHR_EXTERNAL_MEMORY_EXTENSION_NAME, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME})
    {
        pool = device->createCommandPoolUnique(
            vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, 0));
        for (size_t i = 0; i < kMaxEntities; ++i) {
            auto entity = std::static_pointer_cast<VulkanEntity>(backend->createEntity());
            entity->setShader(Shader::PureColor);
            entity->setMesh(backend->createMeshFromVertices(kQuad, kQuadIndices));
            entity->color = glm::vec4(float(i) / kMaxEntities, 0.5f, 0.25f, 1.f);
            entities.push_back(std::move(entity));
        }
    }
    ~PassDevice()
    {
        device->waitIdle();
        entities.clear();
        backend.reset();
        device->waitIdle();
    }

    vk::UniqueCommandPool pool;
    std::vector<std::shared_ptr<VulkanEntity>> entities;
};

// A colour target of a bare loop, sampled afterwards, with its own command buffer and fence.
struct BareTarget : VeyrBench::BenchColourTarget {
    BareTarget(PassDevice& d, uint32_t width, uint32_t height)
        : BenchColourTarget(d.physicalDevice, d.device.get(), width, height,
                            vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eSampled)
    {
        const vk::Device device = d.device.get();
        commandBuffer = std::move(device.allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(d.pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
        fence = device.createFenceUnique(vk::FenceCreateInfo(vk::FenceCreateFlagBits::eSignaled));
    }

    void begin() { beginFrame(commandBuffer.get(), {1.f, 1.f, 1.f, 0.f}); }
    void endSubmitWait(PassDevice& d)
    {
        const vk::CommandBuffer cb = commandBuffer.get();
        cb.endRenderPass();
        cb.end();
        d.device->resetFences(fence.get());
        d.queue.submit(vk::SubmitInfo({}, {}, cb), fence.get());
        (void)d.device->waitForFences(fence.get(), VK_TRUE, UINT64_MAX);
    }

    vk::UniqueCommandBuffer commandBuffer;
    vk::UniqueFence fence;
};

PassDevice& theDevice()
{
    static PassDevice d;
    return d;
}

void BM_PassFrame(benchmark::State& state)
{
    PassDevice& d = theDevice();
    const size_t n = size_t(state.range(0));
    std::shared_ptr<IRenderTexture> target =
        d.backend->createRenderTexture(int(kSide), int(kSide), SharedTextureAccess::Write, {}, {});
    std::unique_ptr<IRenderPass> pass = target->createRenderPass(nullptr, nullptr);
    for (size_t i = 0; i < n; ++i)
        pass->add(d.entities[i]);
    pass->drawWithoutWaiting(LoadAction::Clear); // sets everything up
    d.backend->injectGpuFence()->wait();
    for (auto _ : state) {
        pass->drawWithoutWaiting(LoadAction::Clear);
        d.backend->injectGpuFence()->wait();
    }
    pass.reset();
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_PassFrame)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

// The same frame by hand: a render pass, framebuffer and pipeline made once, the entities' own
// descriptor sets, one mapped buffer of blocks; per frame record, submit, wait.
void BM_PassFrameBaseline_Bare(benchmark::State& state)
{
    PassDevice& d = theDevice();
    const size_t n = size_t(state.range(0));
    const vk::Device device = d.device.get();

    BareTarget bare(d, kSide, kSide);

    auto pipelines = std::make_unique<VulkanGraphicsPipelineMap>();
    for (size_t i = 0; i < n; ++i)
        d.entities[i]->ensureResources(1, bare.renderPass.get(), *pipelines);
    // One frame through the entities fills their blocks with what the pass writes every frame,
    // the clip-space correction as matrix; the loop then writes the same bytes into a buffer of
    // its own and binds the entities' sets as they are.
    bare.begin();
    for (size_t i = 0; i < n; ++i)
        d.entities[i]->draw(bare.commandBuffer.get(), 0, glm::mat4(1.f), Vulkan::clipSpaceCorrection(), ~0u,
                            *pipelines);
    bare.endSubmitWait(d);
    const VulkanGraphicsPipeline& pipeline = pipelines->getGraphicsPipeline(Shader::PureColor, BlendMode::Off);
    const vk::Pipeline vkPipeline = pipeline.graphicsPipeline();
    const vk::PipelineLayout layout = d.entities[0]->getShader().graphicsPipelineLayout();
    const uint64_t stride =
        std::max<uint64_t>(80, d.physicalDevice.getProperties().limits.minUniformBufferOffsetAlignment);
    VulkanDeviceMappedBuffer blocks = Vulkan::createUniformBuffer(d.physicalDevice, device, stride * n);
    auto* mapped = static_cast<uint8_t*>(device.mapMemory(blocks.deviceMemory(), 0, VK_WHOLE_SIZE));
    struct Item {
        vk::Buffer vertices, indices;
        uint32_t count;
        vk::DescriptorSet set;
        glm::vec4 color;
    };
    std::vector<Item> items;
    for (size_t i = 0; i < n; ++i) {
        const auto& mesh = static_cast<const VulkanMesh&>(*d.entities[i]->mesh());
        items.push_back({mesh.vertexBuffer(), mesh.indexBuffer(), uint32_t(mesh.indicesSize()),
                         d.entities[i]->descriptorSet(vkPipeline, 0), d.entities[i]->color});
    }
    const vk::DeviceSize offset = 0;
    const vk::CommandBuffer cb = bare.commandBuffer.get();
    const glm::mat4 mvp = Vulkan::clipSpaceCorrection();
    for (auto _ : state) {
        bare.begin();
        for (size_t i = 0; i < n; ++i) {
            const Item& item = items[i];
            std::memcpy(mapped + i * stride, glm::value_ptr(mvp), 64);
            std::memcpy(mapped + i * stride + 64, glm::value_ptr(item.color), 16);
            cb.bindPipeline(vk::PipelineBindPoint::eGraphics, vkPipeline);
            cb.bindVertexBuffers(0, 1, &item.vertices, &offset);
            cb.bindIndexBuffer(item.indices, 0, vk::IndexType::eUint32);
            cb.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, layout, 0, 1, &item.set, 0, nullptr);
            cb.drawIndexed(item.count, 1, 0, 0, 0);
        }
        bare.endSubmitWait(d);
    }
    device.unmapMemory(blocks.deviceMemory());
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_PassFrameBaseline_Bare)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

constexpr uint32_t kAppWidth = 1440;
constexpr uint32_t kAppHeight = 1600;

// The application's texture of the road: an image it sampled from, its view and memory, and the
// record it submits. Left in the shader-read layout, as the application hands it over.
struct AppTexture {
    explicit AppTexture(PassDevice& d)
    {
        const vk::Device device = d.device.get();
        image = Vulkan::createDeviceMappedImage2D(d.physicalDevice, device, {int(kAppWidth), int(kAppHeight)}, 1,
                                                  vk::Format::eR8G8B8A8Unorm, vk::ImageTiling::eOptimal,
                                                  vk::ImageUsageFlagBits::eSampled,
                                                  vk::MemoryPropertyFlagBits::eDeviceLocal, SharedTextureAccess::None)
                    .toTuple();
        const vk::ImageSubresourceRange range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
        view = device.createImageViewUnique(vk::ImageViewCreateInfo({}, image.second.get(), vk::ImageViewType::e2D,
                                                                    vk::Format::eR8G8B8A8Unorm, {}, range));
        vk::UniqueCommandBuffer cb = std::move(device.allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(d.pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
        cb->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        cb->pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eFragmentShader, {}, {},
                            {},
                            vk::ImageMemoryBarrier({}, vk::AccessFlagBits::eShaderRead, vk::ImageLayout::eUndefined,
                                                   vk::ImageLayout::eShaderReadOnlyOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                   VK_QUEUE_FAMILY_IGNORED, image.second.get(), range));
        cb->end();
        d.queue.submit(vk::SubmitInfo({}, {}, cb.get()));
        d.queue.waitIdle();
        record.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
        record.context = d.backend->context();
        record.deviceMemory = reinterpret_cast<uint64_t>(static_cast<VkDeviceMemory>(image.first.get()));
        record.image = reinterpret_cast<uint64_t>(static_cast<VkImage>(image.second.get()));
        record.imageView = reinterpret_cast<uint64_t>(static_cast<VkImageView>(view.get()));
        record.width = kAppWidth;
        record.height = kAppHeight;
    }

    std::pair<UniqueDeviceMemory, UniqueImage> image;
    vk::UniqueImageView view;
    Veyr_VulkanTexture record{};
};

std::shared_ptr<VulkanEntity> texturedQuad(PassDevice& d)
{
    auto entity = std::static_pointer_cast<VulkanEntity>(d.backend->createEntity());
    entity->setShader(Shader::PureTexture);
    entity->setMesh(d.backend->createMeshFromVertices(kQuad, kQuadIndices));
    return entity;
}

void BM_RoadSubmission(benchmark::State& state)
{
    PassDevice& d = theDevice();
    AppTexture app(d);
    std::shared_ptr<IRenderTexture> target =
        d.backend->createRenderTexture(int(kAppWidth), int(kAppHeight), SharedTextureAccess::Write, {}, {});
    std::shared_ptr<VulkanEntity> entity = texturedQuad(d);
    for (auto _ : state) {
        entity->setTexture(d.backend->createTextureFromPointer(app.record.header));
        std::unique_ptr<IRenderPass> pass = target->createRenderPass(nullptr, entity);
        pass->drawWithoutWaiting(LoadAction::Clear);
    }
    d.device->waitIdle();
}
BENCHMARK(BM_RoadSubmission)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RoadSubmissionBaseline_Bare(benchmark::State& state)
{
    PassDevice& d = theDevice();
    AppTexture app(d);
    BareTarget bare(d, kAppWidth, kAppHeight);
    std::shared_ptr<VulkanEntity> entity = texturedQuad(d);
    entity->setTexture(d.backend->createTextureFromPointer(app.record.header));
    auto pipelines = std::make_unique<VulkanGraphicsPipelineMap>();
    entity->ensureResources(1, bare.renderPass.get(), *pipelines);
    // One recorded draw names the texture in the entity's set; the loop binds that set as is.
    bare.begin();
    entity->draw(bare.commandBuffer.get(), 0, glm::mat4(1.f), Vulkan::clipSpaceCorrection(), ~0u, *pipelines);
    bare.endSubmitWait(d);
    const vk::Pipeline pipeline = pipelines->getGraphicsPipeline(Shader::PureTexture, BlendMode::Off).graphicsPipeline();
    const vk::PipelineLayout layout = entity->getShader().graphicsPipelineLayout();
    const vk::DescriptorSet set = entity->descriptorSet(pipeline, 0);
    const auto& mesh = static_cast<const VulkanMesh&>(*entity->mesh());
    const vk::Buffer vertices = mesh.vertexBuffer();
    const vk::DeviceSize offset = 0;
    const vk::CommandBuffer cb = bare.commandBuffer.get();
    for (auto _ : state) {
        bare.begin();
        cb.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        cb.bindVertexBuffers(0, 1, &vertices, &offset);
        cb.bindIndexBuffer(mesh.indexBuffer(), 0, vk::IndexType::eUint32);
        cb.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, layout, 0, 1, &set, 0, nullptr);
        cb.drawIndexed(uint32_t(mesh.indicesSize()), 1, 0, 0, 0);
        bare.endSubmitWait(d);
    }
}
BENCHMARK(BM_RoadSubmissionBaseline_Bare)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
