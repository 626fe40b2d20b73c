// The built-in shader set: per Shader the two compiled stages as shader modules, with the one
// descriptor set layout and pipeline layout every built-in shader shares, and the map through
// which the entities of a backend share them.
#pragma once

#include "render/RenderEnums.h"
#include "render/RenderingBackend.h"

#include <vulkan/vulkan.hpp>

#include <cstddef>
#include <map>
#include <memory>

namespace Veyr {

class VulkanTexture;

using UniqueShaderModule = vk::UniqueHandle<vk::ShaderModule, vk::DispatchLoaderStatic>;
using UniquePipelineLayout = vk::UniqueHandle<vk::PipelineLayout, vk::DispatchLoaderStatic>;
using UniqueDescriptorSetLayout = vk::UniqueHandle<vk::DescriptorSetLayout, vk::DispatchLoaderStatic>;

// The compiled form of one built-in shader: its two stage modules and what it reads.
class IVulkanShader {
public:
    virtual ~IVulkanShader() = default;
    virtual const char* name() const = 0;
    virtual bool usesMvp() const = 0;
    virtual bool usesColor() const = 0;
    virtual vk::ShaderModule vertShaderModule() const = 0;
    virtual vk::ShaderModule fragShaderModule() const = 0;
};

struct VulkanShaderImpl;

// Everything a pipeline of one Shader needs. Set 0 is the same for every shader: binding 0 the
// 80-byte uniform block (vertex and fragment), binding 1 a combined image sampler (fragment).
// Throws "VulkanShaders: Chaperone shader is not implemented" or "VulkanShaders: unknown shader
// type" before making anything; a failed Vulkan call leaves nothing behind.
class VulkanShader {
public:
    // The physical device is not used; the objects depend on the device only.
    VulkanShader(vk::PhysicalDevice physicalDevice, vk::Device device, Shader shader);
    ~VulkanShader();
    VulkanShader(const VulkanShader&) = delete;
    VulkanShader& operator=(const VulkanShader&) = delete;

    const char* name() const;
    bool usesMvp() const;
    bool usesColor() const;
    vk::ShaderModule vertShaderModule() const;
    vk::ShaderModule fragShaderModule() const;
    vk::DescriptorSetLayout descriptorSetLayout() const;
    vk::PipelineLayout graphicsPipelineLayout() const;

private:
    std::unique_ptr<VulkanShaderImpl> impl_;
};

// One VulkanShader per Shader, made on first use and kept until the map dies. Held by the
// entities of one backend (the backend keeps only a weak reference), and holding the backend so
// that the device outlives every module. Used on the backend's thread only.
class VulkanShaderMap : public IBase {
public:
    static std::shared_ptr<VulkanShaderMap> create(std::shared_ptr<IRenderingBackend> backend);
    explicit VulkanShaderMap(std::shared_ptr<IRenderingBackend> backend);
    ~VulkanShaderMap();
    VulkanShaderMap(const VulkanShaderMap&) = delete;
    VulkanShaderMap& operator=(const VulkanShaderMap&) = delete;

    // A failure leaves the map unchanged.
    const VulkanShader& ensureShader(vk::PhysicalDevice physicalDevice, vk::Device device, Shader shader);
    // Throws "VulkanBackend: shader not implemented: <Shader text>" when not ensured before.
    const VulkanShader& getShader(Shader shader) const;
    void clearShaders();
    size_t size() const { return shaders_.size(); }

    // What binding 1 samples when an entity has no texture of its own to offer: one opaque white
    // texel, as a cube for a cube view (Skybox) and 2D otherwise. Vulkan refuses to bind a set
    // whose binding 1 was never written. Made on first use on the backend's device.
    vk::ImageView placeholderView(vk::ImageViewType type);

private:
    std::map<Shader, std::unique_ptr<VulkanShader>> shaders_;
    std::shared_ptr<VulkanTexture> placeholder2D_;
    std::shared_ptr<VulkanTexture> placeholderCube_;
};

} // namespace Veyr
