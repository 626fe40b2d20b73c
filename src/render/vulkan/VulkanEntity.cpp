// The Vulkan entity: per pipeline and frame slot, uniform blocks of its own with a descriptor set
// each, prepared before a frame and written while the frame is recorded.
#include "render/vulkan/VulkanEntity.h"

#include "common/ThrowStream.h"
#include "render/EntityWalk.h"
#include "render/Texture.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanPipelines.h"
#include "render/vulkan/VulkanShaders.h"
#include "render/vulkan/VulkanTexture.h"

#include <cstring>

namespace Veyr {

namespace {

using UniqueDescriptorPool = vk::UniqueHandle<vk::DescriptorPool, vk::DispatchLoaderStatic>;

// mvp (16 floats) then the colour (4 floats), as the built-in shaders' block reads them.
constexpr vk::DeviceSize kBlockBytes = 80;
// Draws of one entity in one frame of one target (one per camera it is drawn under).
constexpr size_t kMaxDrawsPerFrame = 1024;
static_assert(sizeof(glm::mat4) == 64 && sizeof(glm::vec4) == 16, "the block is written as its two members");

// One uniform block and the set that names it; the view is what its binding 1 holds now.
struct UniformBlock {
    uint8_t* mapped = nullptr;
    vk::DescriptorSet set;
    vk::ImageView view;
};

// Blocks laid out in one buffer at the device's uniform offset alignment, mapped for the
// chunk's whole life (freeing the memory unmaps it), with a pool holding exactly their sets.
// The sets die with the pool, which goes before the buffer they name.
struct UniformChunk {
    VulkanDeviceMappedBuffer buffer;
    UniqueDescriptorPool pool;
};

VulkanBackend& vulkanBackendOf(const std::shared_ptr<IRenderingBackend>& backend)
{
    auto* vulkan = dynamic_cast<VulkanBackend*>(backend.get());
    if (vulkan == nullptr)
        Details::ThrowStream("VulkanEntity: the backend is not a Vulkan backend");
    return *vulkan;
}

// The root of a walk is one already; a child may not be.
VulkanEntity& vulkanEntity(IEntity& child)
{
    auto* entity = dynamic_cast<VulkanEntity*>(&child);
    if (entity == nullptr)
        Details::ThrowStream("VulkanEntity: a child is not a Vulkan entity: ") << child.name;
    return *entity;
}

vk::DeviceSize alignedStride(vk::PhysicalDevice physicalDevice)
{
    const vk::DeviceSize alignment = physicalDevice.getProperties().limits.minUniformBufferOffsetAlignment;
    return alignment <= 1 ? kBlockBytes : (kBlockBytes + alignment - 1) / alignment * alignment;
}

} // namespace

// Frame slots are independent: while one is recorded the other may still be executing, so a
// block is only ever written by the slot that owns it.
struct VulkanEntity::VulkanAttachments {
    struct Slot {
        std::vector<std::unique_ptr<UniformChunk>> chunks;
        std::vector<UniformBlock> blocks;
        size_t drawn = 0; // draws recorded into this slot since the frame began
    };

    // The entry is valid only while this has not expired: a later pipeline may reuse the handle.
    std::weak_ptr<const void> pipelineAlive;
    // Whether the entity had a texture when last prepared; the sets follow `wanted` either way.
    bool hasTexture = false;
    vk::DescriptorSetLayout setLayout;
    vk::Sampler sampler;
    vk::DeviceSize stride = kBlockBytes;
    // What binding 1 should name in this frame: the entity's texture or the placeholder.
    vk::ImageView wanted;
    std::vector<Slot> slots;
};

namespace {

// A chunk of count blocks appended to the slot, every set written whole (binding 1 with the
// wanted view), since Vulkan refuses to bind a set with a binding never written.
void appendChunk(VulkanBackend& backend, VulkanEntity::VulkanAttachments& entry,
                 VulkanEntity::VulkanAttachments::Slot& slot, uint32_t count)
{
    const vk::Device device = backend.device();
    auto chunk = std::make_unique<UniformChunk>();
    chunk->buffer = Vulkan::createUniformBuffer(backend.physicalDevice(), device, entry.stride * count);
    const vk::DescriptorPoolSize sizes[] = {{vk::DescriptorType::eUniformBuffer, count},
                                            {vk::DescriptorType::eCombinedImageSampler, count}};
    chunk->pool = device.createDescriptorPoolUnique(vk::DescriptorPoolCreateInfo({}, count, sizes));
    const std::vector<vk::DescriptorSetLayout> layouts(count, entry.setLayout);
    const std::vector<vk::DescriptorSet> sets =
        device.allocateDescriptorSets(vk::DescriptorSetAllocateInfo(chunk->pool.get(), layouts));

    std::vector<vk::DescriptorBufferInfo> buffers;
    std::vector<vk::DescriptorImageInfo> images;
    std::vector<vk::WriteDescriptorSet> writes;
    buffers.reserve(count);
    images.reserve(count);
    writes.reserve(size_t(count) * 2);
    for (uint32_t i = 0; i < count; ++i) {
        buffers.emplace_back(chunk->buffer.buffer(), entry.stride * i, kBlockBytes);
        images.emplace_back(entry.sampler, entry.wanted, vk::ImageLayout::eShaderReadOnlyOptimal);
        writes.emplace_back(sets[i], 0, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr, &buffers.back());
        writes.emplace_back(sets[i], 1, 0, 1, vk::DescriptorType::eCombinedImageSampler, &images.back());
    }
    device.updateDescriptorSets(writes, {});

    auto* base = static_cast<uint8_t*>(device.mapMemory(chunk->buffer.deviceMemory(), 0, VK_WHOLE_SIZE));
    slot.chunks.push_back(std::move(chunk));
    for (uint32_t i = 0; i < count; ++i)
        slot.blocks.push_back(UniformBlock{base + entry.stride * i, sets[i], entry.wanted});
}

} // namespace

VulkanEntity::VulkanEntity(std::shared_ptr<IRenderingBackend> backend, std::shared_ptr<VulkanShaderMap> shaderMap)
    : IEntity(std::move(backend)), shaderMap_(std::move(shaderMap))
{
    vulkanBackendOf(this->backend());
    if (!shaderMap_)
        Details::ThrowStream("VulkanEntity: no shader map");
}

VulkanEntity::~VulkanEntity() = default;

const VulkanShader& VulkanEntity::getShader() const
{
    return shaderMap_->getShader(shader());
}

void VulkanEntity::ensureResources(uint32_t count, vk::RenderPass renderPass, VulkanGraphicsPipelineMap& pipelines)
{
    struct Unit {};
    walkEntityTree(static_cast<IEntity&>(*this), Unit{}, [&](IEntity& entity, Unit, Unit&) {
        VulkanEntity& vulkan = vulkanEntity(entity);
        vulkan.ensureAttachments(count, vulkan.ensureGraphicsPipeline(count, renderPass, pipelines));
        return true;
    });
}

const VulkanGraphicsPipeline& VulkanEntity::ensureGraphicsPipeline(uint32_t count, vk::RenderPass renderPass,
                                                                   VulkanGraphicsPipelineMap& pipelines)
{
    VulkanBackend& vulkan = vulkanBackendOf(backend());
    const VulkanShader& vulkanShader = shaderMap_->ensureShader(vulkan.physicalDevice(), vulkan.device(), shader());
    return pipelines.ensureGraphicsPipeline(vulkan.physicalDevice(), vulkan.device(), renderPass, count, shader(),
                                            blendMode, vulkanShader);
}

void VulkanEntity::ensureAttachments(uint32_t count, const VulkanGraphicsPipeline& pipeline)
{
    // Entries of dead pipelines go first, so that a new pipeline given a dead one's handle
    // value starts afresh instead of binding sets that name destroyed buffers.
    for (auto it = attachments_.begin(); it != attachments_.end();) {
        if (it->second->pipelineAlive.expired())
            it = attachments_.erase(it);
        else
            ++it;
    }

    // Decided before anything is made, so that a refused texture leaves no entry behind.
    vk::ImageView wanted;
    const std::shared_ptr<ITexture>& texture = this->texture();
    if (texture && requiresTexture(shader())) {
        auto* vulkanTexture = dynamic_cast<VulkanTexture*>(texture.get());
        if (vulkanTexture == nullptr)
            Details::ThrowStream("VulkanEntity: the texture is not a Vulkan texture");
        wanted = vulkanTexture->textureImageView();
    }
    if (!wanted)
        wanted = shaderMap_->placeholderView(shader() == Shader::Skybox ? vk::ImageViewType::eCube
                                                                        : vk::ImageViewType::e2D);

    VulkanBackend& vulkan = vulkanBackendOf(backend());
    const VkPipeline key = pipeline.graphicsPipeline();
    auto found = attachments_.find(key);
    if (found == attachments_.end()) {
        auto entry = std::make_unique<VulkanAttachments>();
        entry->pipelineAlive = pipeline.liveness();
        entry->setLayout = getShader().descriptorSetLayout();
        entry->sampler = pipeline.textureSampler();
        entry->stride = alignedStride(vulkan.physicalDevice());
        entry->wanted = wanted;
        found = attachments_.emplace(key, std::move(entry)).first;
    }
    VulkanAttachments& entry = *found->second;
    entry.hasTexture = bool(texture);
    // The sets themselves follow while the frame is recorded: a slot's sets may still be read
    // by that slot's previous frame until its fence has been waited for.
    entry.wanted = wanted;
    // A render pass with more frames in flight than the entry knows gets blocks for the new
    // slots; existing slots keep theirs.
    while (entry.slots.size() < count) {
        VulkanAttachments::Slot slot;
        appendChunk(vulkan, entry, slot, 1);
        entry.slots.push_back(std::move(slot));
    }
    for (VulkanAttachments::Slot& slot : entry.slots)
        slot.drawn = 0;
}

vk::DescriptorSet VulkanEntity::descriptorSet(vk::Pipeline pipeline, uint64_t slot) const
{
    const auto found = attachments_.find(pipeline);
    if (found == attachments_.end() || found->second->pipelineAlive.expired())
        Details::ThrowStream("VulkanEntity: not prepared for the pipeline ") << static_cast<const void*>(pipeline);
    const VulkanAttachments& entry = *found->second;
    if (slot >= entry.slots.size())
        Details::ThrowStream("VulkanEntity: frame slot ")
            << slot << " is beyond the " << uint64_t(entry.slots.size()) << " slots prepared";
    return entry.slots[slot].blocks.front().set;
}

void VulkanEntity::draw(vk::CommandBuffer commandBuffer, uint64_t slot, const glm::mat4& parent,
                        const glm::mat4& viewProjection, uint32_t mask, const VulkanGraphicsPipelineMap& pipelines)
{
    walkEntityTree(static_cast<IEntity&>(*this), parent, [&](IEntity& entity, const glm::mat4& parentWorld, glm::mat4& world) {
        VulkanEntity& vulkan = vulkanEntity(entity);
        const uint32_t shown = static_cast<uint32_t>(vulkan.visibility);
        if (shown > static_cast<uint32_t>(EntityVisibility::ChildrenOnly))
            return false;
        world = parentWorld * vulkan.getTransform().xform;
        if (shown == static_cast<uint32_t>(EntityVisibility::Visible) && (vulkan.layerMask & mask) != 0)
            vulkan.drawSelf(commandBuffer, slot, viewProjection * world, pipelines);
        return true;
    });
}

void VulkanEntity::drawSelf(vk::CommandBuffer commandBuffer, uint64_t slot, const glm::mat4& mvp,
                            const VulkanGraphicsPipelineMap& pipelines)
{
    if (!mesh())
        return;
    auto* vulkanMesh = dynamic_cast<const VulkanMesh*>(mesh().get());
    if (vulkanMesh == nullptr)
        Details::ThrowStream("VulkanEntity: the mesh is not a Vulkan mesh");
    const VulkanShader& vulkanShader = getShader();
    const VulkanGraphicsPipeline& pipeline = pipelines.getGraphicsPipeline(shader(), blendMode);
    const auto found = attachments_.find(pipeline.graphicsPipeline());
    if (found == attachments_.end() || found->second->pipelineAlive.expired())
        Details::ThrowStream("VulkanEntity: not prepared for the pipeline of ") << shader() << ", " << blendMode;
    VulkanAttachments& entry = *found->second;
    if (slot >= entry.slots.size())
        Details::ThrowStream("VulkanEntity: frame slot ")
            << slot << " is beyond the " << uint64_t(entry.slots.size()) << " slots prepared";

    // Blocks already bound in this command buffer are never touched again in this frame; a
    // further draw takes a new block, growing the slot by a chunk as large as all it has.
    VulkanAttachments::Slot& frame = entry.slots[slot];
    if (frame.drawn == frame.blocks.size()) {
        // The count restarts when the entity is prepared for the next frame; a caller that never
        // prepares it again would otherwise grow the slot without end.
        if (frame.drawn >= kMaxDrawsPerFrame)
            Details::ThrowStream("VulkanEntity: drawn more than ")
                << uint64_t(kMaxDrawsPerFrame) << " times in one frame; it is prepared before every frame";
        appendChunk(vulkanBackendOf(backend()), entry, frame, uint32_t(frame.blocks.size()));
    }
    UniformBlock& block = frame.blocks[frame.drawn++];
    if (block.view != entry.wanted) {
        // This slot's earlier frame has completed (the frame loop waited for its fence), and
        // this set is not bound yet in the frame being recorded.
        const vk::DescriptorImageInfo image(entry.sampler, entry.wanted, vk::ImageLayout::eShaderReadOnlyOptimal);
        const vk::WriteDescriptorSet write(block.set, 1, 0, 1, vk::DescriptorType::eCombinedImageSampler, &image);
        vulkanBackendOf(backend()).device().updateDescriptorSets(write, {});
        block.view = entry.wanted;
    }
    // Host-coherent: the write is visible to the device once the command buffer is submitted.
    std::memcpy(block.mapped, &mvp, sizeof(glm::mat4));
    std::memcpy(block.mapped + sizeof(glm::mat4), &color, sizeof(glm::vec4));

    commandBuffer.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.graphicsPipeline());
    const vk::DeviceSize offset = 0;
    const vk::Buffer vertexBuffer = vulkanMesh->vertexBuffer();
    commandBuffer.bindVertexBuffers(0, 1, &vertexBuffer, &offset);
    commandBuffer.bindIndexBuffer(vulkanMesh->indexBuffer(), 0, vk::IndexType::eUint32);
    commandBuffer.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, vulkanShader.graphicsPipelineLayout(), 0, 1,
                                     &block.set, 0, nullptr);
    commandBuffer.drawIndexed(uint32_t(vulkanMesh->indicesSize()), 1, 0, 0, 0);
}

} // namespace Veyr
