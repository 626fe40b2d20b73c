// The Vulkan backend's drawable node and mesh: an entity prepares per render target the shader,
// pipeline and descriptor sets it draws with and records itself and its children; a mesh keeps
// its vertices and indices in device-local buffers.
#pragma once

#include "render/Entity.h"
#include "render/MeshTypes.h"
#include "render/RenderingBackend.h"
#include "render/vulkan/VulkanDeviceMapped.h"

#include <glm/mat4x4.hpp>
#include <vulkan/vulkan.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Veyr {

class VulkanGraphicsPipeline;
class VulkanGraphicsPipelineMap;
class VulkanShader;
class VulkanShaderMap;

// Device-local, filled by the mesh through a staging copy; nothing is uploaded here.
class VulkanVertexBuffer {
public:
    VulkanVertexBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, const std::vector<Vertex>& vertices);
    vk::Buffer buffer() const { return buffer_.buffer(); }
    uint64_t bufferSize() const { return count_ * sizeof(Vertex); }
    uint64_t vertexCount() const { return count_; }

private:
    uint64_t count_;
    VulkanDeviceMappedBuffer buffer_;
};

// Signed 32-bit indices on the host, drawn as unsigned 32-bit.
class VulkanIndexBuffer {
public:
    VulkanIndexBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, const std::vector<int>& indices);
    vk::Buffer buffer() const { return buffer_.buffer(); }
    uint64_t bufferSize() const { return count_ * sizeof(int32_t); }
    uint64_t indexCount() const { return count_; }

private:
    uint64_t count_;
    VulkanDeviceMappedBuffer buffer_;
};

// Complete and immutable once constructed: the constructor uploads both lists and waits for the
// copies. Refuses, before making any buffer, a mesh without vertices or indices and an index
// outside the vertex list (the device would read outside the vertex buffer).
class VulkanMesh : public IMesh {
public:
    VulkanMesh(std::shared_ptr<IRenderingBackend> backend, const std::vector<Vertex>& vertices,
               const std::vector<int>& indices);
    ~VulkanMesh() override;

    vk::Buffer vertexBuffer() const;
    vk::Buffer indexBuffer() const;
    uint64_t indicesSize() const;
    uint64_t vertexBufferSize() const;
    uint64_t indexBufferSize() const;

private:
    std::unique_ptr<VulkanVertexBuffer> vertexBuffer_;
    std::unique_ptr<VulkanIndexBuffer> indexBuffer_;
};

// Its mesh, texture and children must come from the same Vulkan backend. Used on the thread that
// drives the render passes drawing it.
//
// Per pipeline it is prepared for (one per render target it is drawn into) it keeps, per frame
// slot, uniform blocks of its own with a descriptor set each: two entities of one pipeline, or
// one entity drawn twice in one frame (under two cameras), each draw with the matrix and colour
// written for it. Binding 1 always names a texture: the entity's current one when its shader
// samples and it has one, else the shader map's placeholder. It follows the entity's texture
// from the frame after a change, updated only in the set of the slot being recorded, whose
// earlier frame has completed.
class VulkanEntity : public IEntity {
public:
    struct VulkanAttachments;

    VulkanEntity(std::shared_ptr<IRenderingBackend> backend, std::shared_ptr<VulkanShaderMap> shaderMap);
    ~VulkanEntity() override;

    // Throws as VulkanShaderMap::getShader when the shader was never ensured.
    const VulkanShader& getShader() const;

    // Before each frame of a render pass, with its slot count and its target's render pass and
    // pipeline map: ensures shader, pipeline and this entity's blocks and sets for that pipeline,
    // for the entity and all its descendants (hidden ones and those without a mesh too), and
    // starts the entity's count of draws in the frame. Allocates nothing once prepared.
    void ensureResources(uint32_t count, vk::RenderPass renderPass, VulkanGraphicsPipelineMap& pipelines);
    const VulkanGraphicsPipeline& ensureGraphicsPipeline(uint32_t count, vk::RenderPass renderPass,
                                                         VulkanGraphicsPipelineMap& pipelines);
    void ensureAttachments(uint32_t count, const VulkanGraphicsPipeline& pipeline);

    // The set of the first block of a slot. Throws when not prepared for the pipeline.
    vk::DescriptorSet descriptorSet(vk::Pipeline pipeline, uint64_t slot) const;
    size_t attachmentCount() const { return attachments_.size(); }

    // Records the entity (visibility 0 and a layer bit in common with mask) and its children
    // (visibility 0 or 1) with viewProjection x parent x own transform. Throws when the entity
    // was not prepared for the pipeline it draws with.
    void draw(vk::CommandBuffer commandBuffer, uint64_t slot, const glm::mat4& parent, const glm::mat4& viewProjection,
              uint32_t mask, const VulkanGraphicsPipelineMap& pipelines);
    // This entity alone; nothing without a mesh.
    void drawSelf(vk::CommandBuffer commandBuffer, uint64_t slot, const glm::mat4& mvp,
                  const VulkanGraphicsPipelineMap& pipelines);

private:
    // Keyed by the pipeline's handle; an entry whose pipeline has died is dropped, never matched.
    std::map<VkPipeline, std::unique_ptr<VulkanAttachments>> attachments_;
    std::shared_ptr<VulkanShaderMap> shaderMap_;
};

} // namespace Veyr
