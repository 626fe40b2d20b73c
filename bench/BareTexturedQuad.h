// A textured rectangle drawn by hand on a device: the library's compiled textured-quad stages in
// a pipeline of this file's own, a render pass of one RGBA attachment whose old contents are
// discarded and which ends in the shader-read layout, one descriptor set per sampled view, a
// four-vertex strip over the whole target and the identity transform. Everything is made once;
// drawing records a render pass, a bind of each kind and one draw.
#pragma once

#include "render/vulkan/VulkanDeviceMapped.h"
#include "render/vulkan/VulkanShaderCode.h"

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstring>
#include <vector>

namespace VeyrBench {

// Builds everything a full-target textured draw needs in the constructor, so that a measured loop
// only records commands. The render pass comes first, then the pipeline made against it, then the
// vertex and uniform buffers, the sampler and one descriptor set per source. A caller makes
// framebuffers with makeFramebuffer and passes one to record, whose index picks the source view.
// Width and height are fixed in the pipeline's viewport and also set the framebuffer and render
// area, so another target size needs another object. The device, the source views and this object
// must outlive the execution of whatever was recorded.
class BareTexturedQuad {
public:
    // sources: the views drawn from, each in the shader-read layout when drawn.
    BareTexturedQuad(vk::PhysicalDevice physicalDevice, vk::Device device, uint32_t width, uint32_t height,
                     const std::vector<vk::ImageView>& sources)
        : width_(width), height_(height)
    {
        // The order matters: makePipeline reads renderPass_, and the descriptor sets below are
        // allocated with the setLayout_ it leaves behind.
        makeRenderPass(device);
        makePipeline(device);

        // Coherent memory lets fill write through a mapping without an explicit flush.
        const vk::MemoryPropertyFlags hostVisible =
            vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent;
        // Position (x, y, z, w) and texture coordinate (u, v); clip-space y points down in Vulkan.
        const std::array<float, 24> strip = {-1.f, -1.f, 0.f, 1.f, 0.f, 0.f, -1.f, 1.f, 0.f, 1.f, 0.f, 1.f,
                                             1.f,  -1.f, 0.f, 1.f, 1.f, 0.f, 1.f,  1.f, 0.f, 1.f, 1.f, 1.f};
        // Four vertices of six floats, 96 bytes in all.
        vertices_ = Veyr::Vulkan::createDeviceMappedBuffer(physicalDevice, device, sizeof strip,
                                                           vk::BufferUsageFlagBits::eVertexBuffer, hostVisible);
        fill(device, vertices_, strip.data(), sizeof strip);
        // mvp (identity), then the tint colour (white).
        const std::array<float, 20> block = {1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f,
                                             1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 1.f, 1.f, 1.f, 1.f};
        // 80 bytes: 64 for the matrix, then 16 for the colour. The identity reads the same by rows
        // or by columns, so the matrix order makes no difference here.
        uniforms_ = Veyr::Vulkan::createDeviceMappedBuffer(physicalDevice, device, sizeof block,
                                                           vk::BufferUsageFlagBits::eUniformBuffer, hostVisible);
        fill(device, uniforms_, block.data(), sizeof block);

        // Clamping keeps linear filtering at the rectangle's border from blending in texels of the
        // opposite edge, as repeating would.
        sampler_ = device.createSamplerUnique(vk::SamplerCreateInfo(
            {}, vk::Filter::eLinear, vk::Filter::eLinear, vk::SamplerMipmapMode::eNearest,
            vk::SamplerAddressMode::eClampToEdge, vk::SamplerAddressMode::eClampToEdge,
            vk::SamplerAddressMode::eClampToEdge));
        // Each set uses one descriptor of either type, so three sources need three of each and
        // three sets. Vulkan wants a pool of at least one set, so sources must not be empty.
        const std::array<vk::DescriptorPoolSize, 2> sizes = {
            vk::DescriptorPoolSize(vk::DescriptorType::eUniformBuffer, uint32_t(sources.size())),
            vk::DescriptorPoolSize(vk::DescriptorType::eCombinedImageSampler, uint32_t(sources.size()))};
        descriptorPool_ = device.createDescriptorPoolUnique(
            vk::DescriptorPoolCreateInfo({}, uint32_t(sources.size()), sizes));
        // The allocation takes one layout per set, hence the same layout repeated for every
        // source.
        const std::vector<vk::DescriptorSetLayout> layouts(sources.size(), setLayout_.get());
        sets_ = device.allocateDescriptorSets(vk::DescriptorSetAllocateInfo(descriptorPool_.get(), layouts));
        // Set i samples sources[i], which is what makes record's index a source index. The uniform
        // block and the sampler are shared by all the sets.
        for (size_t i = 0; i < sources.size(); ++i) {
            const vk::DescriptorBufferInfo buffer(uniforms_.buffer(), 0, VK_WHOLE_SIZE);
            const vk::DescriptorImageInfo image(sampler_.get(), sources[i], vk::ImageLayout::eShaderReadOnlyOptimal);
            const std::array<vk::WriteDescriptorSet, 2> writes = {
                vk::WriteDescriptorSet(sets_[i], 0, 0, vk::DescriptorType::eUniformBuffer, {}, buffer),
                vk::WriteDescriptorSet(sets_[i], 1, 0, vk::DescriptorType::eCombinedImageSampler, image)};
            // The sets are written once, before any command buffer can bind them; updating a set
            // later would invalidate command buffers that had bound it.
            device.updateDescriptorSets(writes, {});
        }
    }

    // A framebuffer of this pass on a view of a width x height RGBA image.
    vk::UniqueFramebuffer makeFramebuffer(vk::Device device, vk::ImageView target) const
    {
        // The view's format must be the render pass's, R8G8B8A8 Unorm. The caller owns the
        // framebuffer and keeps the view alive as long as it is in use.
        return device.createFramebufferUnique(
            vk::FramebufferCreateInfo({}, renderPass_.get(), target, width_, height_, 1));
    }

    // Records the rectangle of source `index` into the framebuffer, in a render pass of its own.
    void record(vk::CommandBuffer cb, vk::Framebuffer framebuffer, size_t index) const
    {
        // No clear value is passed because the attachment's load operation is not a clear. The
        // command buffer must already be recording, outside any render pass.
        cb.beginRenderPass(
            vk::RenderPassBeginInfo(renderPass_.get(), framebuffer, vk::Rect2D({0, 0}, {width_, height_})),
            vk::SubpassContents::eInline);
        cb.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline_.get());
        const vk::Buffer vertices = vertices_.buffer();
        const vk::DeviceSize offset = 0;
        cb.bindVertexBuffers(0, 1, &vertices, &offset);
        // The index is not checked: it must be below the number of sources given to the
        // constructor.
        cb.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, pipelineLayout_.get(), 0, 1, &sets_[index], 0,
                              nullptr);
        // The strip's four vertices make two triangles, 0-1-2 and 1-2-3, which together cover the
        // target.
        cb.draw(4, 1, 0, 0);
        cb.endRenderPass();
    }

private:
    // The memory must be host-visible and not mapped at the time, and size must fit in the buffer.
    static void fill(vk::Device device, const Veyr::VulkanDeviceMappedBuffer& buffer, const void* data, size_t size)
    {
        void* mapped = device.mapMemory(buffer.deviceMemory(), 0, VK_WHOLE_SIZE);
        std::memcpy(mapped, data, size);
        device.unmapMemory(buffer.deviceMemory());
    }

    void makeRenderPass(vk::Device device)
    {
        // An undefined initial layout accepts the target in whatever layout the last frame left
        // it, at the price of its contents. Nothing is lost, since the rectangle overwrites every
        // pixel.
        const vk::AttachmentDescription attachment(
            {}, vk::Format::eR8G8B8A8Unorm, vk::SampleCountFlagBits::e1, vk::AttachmentLoadOp::eDontCare,
            vk::AttachmentStoreOp::eStore, vk::AttachmentLoadOp::eDontCare, vk::AttachmentStoreOp::eDontCare,
            vk::ImageLayout::eUndefined, vk::ImageLayout::eShaderReadOnlyOptimal);
        const vk::AttachmentReference colour(0, vk::ImageLayout::eColorAttachmentOptimal);
        const vk::SubpassDescription subpass({}, vk::PipelineBindPoint::eGraphics, {}, colour);
        // The sampling that follows (the next frame's reader) waits for the attachment's writes.
        const vk::SubpassDependency after(0, VK_SUBPASS_EXTERNAL, vk::PipelineStageFlagBits::eColorAttachmentOutput,
                                          vk::PipelineStageFlagBits::eFragmentShader,
                                          vk::AccessFlagBits::eColorAttachmentWrite, vk::AccessFlagBits::eShaderRead);
        renderPass_ = device.createRenderPassUnique(vk::RenderPassCreateInfo({}, attachment, subpass, after));
    }

    void makePipeline(vk::Device device)
    {
        // These binding numbers and types must match the descriptor writes in the constructor.
        // Both stages may read the uniform block, which holds the matrix and the tint together.
        const std::array<vk::DescriptorSetLayoutBinding, 2> bindings = {
            vk::DescriptorSetLayoutBinding(0, vk::DescriptorType::eUniformBuffer, 1,
                                           vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eFragment),
            vk::DescriptorSetLayoutBinding(1, vk::DescriptorType::eCombinedImageSampler, 1,
                                           vk::ShaderStageFlagBits::eFragment)};
        setLayout_ = device.createDescriptorSetLayoutUnique(vk::DescriptorSetLayoutCreateInfo({}, bindings));
        pipelineLayout_ = device.createPipelineLayoutUnique(vk::PipelineLayoutCreateInfo({}, setLayout_.get()));

        // The modules are needed only while the pipeline is created, so they are locals released
        // on return.
        const vk::UniqueShaderModule vertex = device.createShaderModuleUnique(vk::ShaderModuleCreateInfo(
            {}, Veyr::vlk_shaderPureTextureVertSize, Veyr::vlk_shaderPureTextureVert));
        const vk::UniqueShaderModule fragment = device.createShaderModuleUnique(vk::ShaderModuleCreateInfo(
            {}, Veyr::vlk_shaderPureTextureFragSize, Veyr::vlk_shaderPureTextureFrag));
        const std::array<vk::PipelineShaderStageCreateInfo, 2> stages = {
            vk::PipelineShaderStageCreateInfo({}, vk::ShaderStageFlagBits::eVertex, vertex.get(), "main"),
            vk::PipelineShaderStageCreateInfo({}, vk::ShaderStageFlagBits::eFragment, fragment.get(), "main")};
        // The stride is 24 bytes: the position sits at offset 0 and the texture coordinate at 16,
        // after four floats.
        const vk::VertexInputBindingDescription binding(0, 6 * sizeof(float), vk::VertexInputRate::eVertex);
        const std::array<vk::VertexInputAttributeDescription, 2> attributes = {
            vk::VertexInputAttributeDescription(0, 0, vk::Format::eR32G32B32A32Sfloat, 0),
            vk::VertexInputAttributeDescription(1, 0, vk::Format::eR32G32Sfloat, 4 * sizeof(float))};
        const vk::PipelineVertexInputStateCreateInfo vertexInput({}, binding, attributes);
        const vk::PipelineInputAssemblyStateCreateInfo assembly({}, vk::PrimitiveTopology::eTriangleStrip);
        // Viewport and scissor are part of the pipeline, not dynamic state, so record sets
        // neither. Clip position (-1, -1) lands on the top left pixel with texture coordinate (0,
        // 0), which keeps the image upright.
        const vk::Viewport viewport(0.f, 0.f, float(width_), float(height_), 0.f, 1.f);
        const vk::Rect2D scissor({0, 0}, {width_, height_});
        const vk::PipelineViewportStateCreateInfo viewportState({}, viewport, scissor);
        vk::PipelineRasterizationStateCreateInfo raster;
        // Without culling, the winding of the strip's triangles cannot make them disappear.
        raster.cullMode = vk::CullModeFlagBits::eNone;
        // The structure's default is 0, while Vulkan requires 1 unless the wide-lines feature is
        // enabled.
        raster.lineWidth = 1.f;
        const vk::PipelineMultisampleStateCreateInfo multisample;
        vk::PipelineColorBlendAttachmentState blend;
        // The default mask is empty and would write no channel. Blending stays off, so the sampled
        // colour replaces the target's.
        blend.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                               vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
        const vk::PipelineColorBlendStateCreateInfo blending({}, false, vk::LogicOp::eCopy, blend);
        // The null states are tessellation, depth-stencil and dynamic state; the pass has no depth
        // attachment.
        const vk::GraphicsPipelineCreateInfo info({}, stages, &vertexInput, &assembly, nullptr, &viewportState,
                                                  &raster, &multisample, nullptr, &blending, nullptr,
                                                  pipelineLayout_.get(), renderPass_.get(), 0);
        pipeline_ = device.createGraphicsPipelineUnique(nullptr, info).value;
    }

    uint32_t width_;
    uint32_t height_;
    vk::UniqueRenderPass renderPass_;
    vk::UniqueDescriptorSetLayout setLayout_;
    vk::UniquePipelineLayout pipelineLayout_;
    vk::UniquePipeline pipeline_;
    // Members are destroyed in reverse order, so the descriptor pool goes before the sampler and
    // buffers its sets refer to.
    Veyr::VulkanDeviceMappedBuffer vertices_;
    Veyr::VulkanDeviceMappedBuffer uniforms_;
    vk::UniqueSampler sampler_;
    vk::UniqueDescriptorPool descriptorPool_;
    // Plain handles, owned by descriptorPool_ and freed with it.
    std::vector<vk::DescriptorSet> sets_;
};

} // namespace VeyrBench
