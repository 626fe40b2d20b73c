// Graphics pipelines: one per render target, Shader and BlendMode, each with its sampler and a
// uniform buffer per frame slot, and the map of a render target that builds them on demand.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "render/RenderEnums.h"
#include "render/vulkan/VulkanDeviceMapped.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <map>
#include <memory>

namespace Veyr {

class VulkanShader;

using UniquePipeline = vk::UniqueHandle<vk::Pipeline, vk::DispatchLoaderStatic>;
using UniqueSampler = vk::UniqueHandle<vk::Sampler, vk::DispatchLoaderStatic>;

namespace Vulkan {
// Triangle lists of the 40-byte vertex, back faces (counter-clockwise on screen) culled, no
// depth, viewport and scissor dynamic; blending by mode. Throws "Unhandled BlendMode: <text>"
// for any mode but Off and Normal, before any Vulkan call.
VEYR_EXPORT UniquePipeline createGraphicsPipeline(vk::Device device, vk::PipelineLayout layout, vk::ShaderModule vertex,
                                                  vk::ShaderModule fragment, vk::RenderPass renderPass, BlendMode blend);
// Linear, repeating, base level only. Logs "Creating a vulkan texture sampler: <handle>".
VEYR_EXPORT UniqueSampler createTextureSampler(vk::Device device);
} // namespace Vulkan

struct VulkanGraphicsPipelineImpl;

// Built whole or not at all. The per-slot uniform buffers hold one 80-byte block each.
class VEYR_EXPORT VulkanGraphicsPipeline {
public:
    VulkanGraphicsPipeline(vk::PhysicalDevice physicalDevice, vk::Device device, vk::RenderPass renderPass,
                           uint64_t slotCount, const VulkanShader& shader, BlendMode blend);
    ~VulkanGraphicsPipeline();
    VulkanGraphicsPipeline(const VulkanGraphicsPipeline&) = delete;
    VulkanGraphicsPipeline& operator=(const VulkanGraphicsPipeline&) = delete;

    // No bounds check: slot is below the slot count.
    vk::DeviceMemory uniformBufferMemory(uint64_t slot) const;
    vk::Buffer uniformBuffer(uint64_t slot) const;
    uint64_t uniformBufferCount() const;
    vk::Pipeline graphicsPipeline() const;
    vk::Sampler textureSampler() const;
    // Expires when this pipeline dies. What others keep per pipeline handle checks it, since a
    // later pipeline may be given the same handle value.
    std::weak_ptr<const void> liveness() const;

private:
    std::unique_ptr<VulkanGraphicsPipelineImpl> impl_;
};

// A render target's pipelines, one per (Shader, BlendMode), never rebuilt while the map lives.
// Used on the backend's thread only.
class VEYR_EXPORT VulkanGraphicsPipelineMap {
public:
    VulkanGraphicsPipelineMap();
    ~VulkanGraphicsPipelineMap();
    VulkanGraphicsPipelineMap(VulkanGraphicsPipelineMap&& other) noexcept;
    VulkanGraphicsPipelineMap& operator=(VulkanGraphicsPipelineMap&& other) noexcept;
    VulkanGraphicsPipelineMap(const VulkanGraphicsPipelineMap&) = delete;
    VulkanGraphicsPipelineMap& operator=(const VulkanGraphicsPipelineMap&) = delete;

    // Logs "VulkanBackend: adding <Shader text>" when it builds. The render pass and slot count
    // of a later call are not compared with those a pipeline was built with. Throws "Unexpected
    // BlendMode: <text>" for a mode but Off and Normal; a failed build leaves the map unchanged.
    const VulkanGraphicsPipeline& ensureGraphicsPipeline(vk::PhysicalDevice physicalDevice, vk::Device device,
                                                         vk::RenderPass renderPass, uint64_t slotCount, Shader shader,
                                                         BlendMode blend, const VulkanShader& vulkanShader);
    // Throws "Shader not implemented: <Shader text>, <BlendMode text>" for a pair never ensured.
    const VulkanGraphicsPipeline& getGraphicsPipeline(Shader shader, BlendMode blend) const;
    size_t size() const { return normal_.size() + off_.size(); }

private:
    // Off is destroyed first.
    std::map<Shader, std::unique_ptr<VulkanGraphicsPipeline>> normal_;
    std::map<Shader, std::unique_ptr<VulkanGraphicsPipeline>> off_;
};

} // namespace Veyr
