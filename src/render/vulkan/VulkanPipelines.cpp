// Graphics pipelines of the built-in shaders: the fixed-function state they share, the sampler,
// the per-slot uniform buffers, and a render target's map of them.
#include "render/vulkan/VulkanPipelines.h"

#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/vulkan/VulkanShaders.h"

#include <map>
#include <vector>

namespace Veyr {

namespace {

// The block every built-in shader reads at binding 0: the mvp matrix, then the colour.
constexpr vk::DeviceSize kUniformBlockBytes = 80;

// The 40-byte vertex: pos (4 floats), tex (2 floats), color (4 floats).
constexpr uint32_t kVertexStride = 40;

// Both blend modes pass this mask. It has to be given explicitly, since a default attachment state
// has an empty mask and would write no channel.
const vk::ColorComponentFlags kWriteRGBA = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                           vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;

// The map of a blend mode; a mode without pipelines is refused before anything is looked up.
template <class Map>
Map& byBlend(Map& normal, Map& off, BlendMode blend)
{
    // Map is deduced as a const map when getGraphicsPipeline calls this and as a mutable one from
    // ensureGraphicsPipeline, so one switch serves both.
    switch (blend) {
    case BlendMode::Normal:
        return normal;
    case BlendMode::Off:
        return off;
    }
    // Reached only by a value that matches no case. No return follows, so the function relies on
    // this statement to throw.
    Details::ThrowStream("Unexpected BlendMode: ") << blend;
}

} // namespace

namespace Vulkan {

// The pipeline is built for subpass 0 of the given render pass and can be used only with that pass
// or a compatible one. Both shader modules need an entry point called "main"; they are read during
// creation and are not needed by the finished pipeline.
UniquePipeline createGraphicsPipeline(vk::Device device, vk::PipelineLayout layout, vk::ShaderModule vertex,
                                      vk::ShaderModule fragment, vk::RenderPass renderPass, BlendMode blend)
{
    vk::PipelineColorBlendAttachmentState attachment;
    switch (blend) {
    // With blending disabled the factors are ignored, and the fragment replaces the target's
    // colour and alpha.
    case BlendMode::Off:
        attachment = vk::PipelineColorBlendAttachmentState(VK_FALSE, vk::BlendFactor::eZero, vk::BlendFactor::eZero,
                                                           vk::BlendOp::eAdd, vk::BlendFactor::eZero,
                                                           vk::BlendFactor::eZero, vk::BlendOp::eAdd, kWriteRGBA);
        break;
    // Expects colour that is not yet multiplied by alpha. A source of colour 1.0 and alpha 0.5
    // over a target of colour 0.2 and alpha 0.5 gives colour 0.5 x 1.0 + 0.5 x 0.2 = 0.6 and alpha
    // 0.5 + 0.5 x 0.5 = 0.75.
    case BlendMode::Normal:
        // Alpha accumulates as coverage: a + (1 - a) x old alpha.
        attachment = vk::PipelineColorBlendAttachmentState(
            VK_TRUE, vk::BlendFactor::eSrcAlpha, vk::BlendFactor::eOneMinusSrcAlpha, vk::BlendOp::eAdd,
            vk::BlendFactor::eOne, vk::BlendFactor::eOneMinusSrcAlpha, vk::BlendOp::eAdd, kWriteRGBA);
        break;
    default:
        Details::ThrowStream("Unhandled BlendMode: ") << blend;
    }

    // The create-infos from here on hold pointers to these local arrays and structs, so they must
    // all stay alive until the creation call; none may become a temporary.
    const vk::PipelineShaderStageCreateInfo stages[] = {
        {{}, vk::ShaderStageFlagBits::eVertex, vertex, "main", nullptr},
        {{}, vk::ShaderStageFlagBits::eFragment, fragment, "main", nullptr},
    };
    const vk::VertexInputBindingDescription binding(0, kVertexStride, vk::VertexInputRate::eVertex);
    // Locations 0, 1 and 2 must agree with the vertex shader's inputs. The offsets follow from the
    // sizes: pos takes 16 bytes, tex 8 more up to 24, and color 16 more up to 40, which is the
    // stride.
    const vk::VertexInputAttributeDescription attributes[] = {
        {0, 0, vk::Format::eR32G32B32A32Sfloat, 0},
        {1, 0, vk::Format::eR32G32Sfloat, 16},
        {2, 0, vk::Format::eR32G32B32A32Sfloat, 24},
    };
    const vk::PipelineVertexInputStateCreateInfo vertexInput({}, binding, attributes);
    const vk::PipelineInputAssemblyStateCreateInfo inputAssembly({}, vk::PrimitiveTopology::eTriangleList, VK_FALSE);
    // Counts only: the frame loop sets both per draw, since targets of any size share a pipeline.
    const vk::PipelineViewportStateCreateInfo viewport({}, 1, nullptr, 1, nullptr);
    // Triangles that appear counter-clockwise on screen are culled. A transform that mirrors one
    // axis swaps the winding, so it would make the visible faces disappear. The line width is 1.0,
    // the value that needs no device feature.
    const vk::PipelineRasterizationStateCreateInfo rasterization(
        {}, VK_FALSE, VK_FALSE, vk::PolygonMode::eFill, vk::CullModeFlagBits::eBack, vk::FrontFace::eClockwise,
        VK_FALSE, 0.0f, 0.0f, 0.0f, 1.0f);
    // The sample count has to match the colour attachment of the render pass, so a multisampled
    // target would need a different pipeline.
    const vk::PipelineMultisampleStateCreateInfo multisample({}, vk::SampleCountFlagBits::e1, VK_FALSE, 0.0f,
                                                             nullptr, VK_FALSE, VK_FALSE);
    // Describes a single attachment, and the subpass must have exactly that many colour
    // attachments.
    const vk::PipelineColorBlendStateCreateInfo colorBlend({}, VK_FALSE, vk::LogicOp::eCopy, attachment,
                                                           {0.0f, 0.0f, 0.0f, 0.0f});
    // These two states are what permits the null viewport and scissor pointers above; a draw that
    // has not set both is invalid.
    const vk::DynamicState dynamicStates[] = {vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic({}, dynamicStates);

    // The null states are tessellation and depth-stencil. Without a depth test, overlapping
    // triangles are settled by draw order.
    const vk::GraphicsPipelineCreateInfo info({}, stages, &vertexInput, &inputAssembly, nullptr, &viewport,
                                              &rasterization, &multisample, nullptr, &colorBlend, &dynamic, layout,
                                              renderPass, 0, nullptr, -1);
    auto created = device.createGraphicsPipelineUnique(nullptr, info);
    // The binding also lets "compile required" through, which only a flag we never set asks for.
    vk::resultCheck(created.result, "vk::Device::createGraphicsPipelineUnique");
    // The move is needed because value is a member, which a return statement does not move by
    // itself, and the unique handle cannot be copied.
    return std::move(created.value);
}

// Coordinates wrap, so 1.25 samples like 0.25. Both LOD limits are 0, which keeps sampling on the
// base level whatever the mipmap mode says. Anisotropy is off, so no device feature is required.
UniqueSampler createTextureSampler(vk::Device device)
{
    const vk::SamplerCreateInfo info({}, vk::Filter::eLinear, vk::Filter::eLinear, vk::SamplerMipmapMode::eLinear,
                                     vk::SamplerAddressMode::eRepeat, vk::SamplerAddressMode::eRepeat,
                                     vk::SamplerAddressMode::eRepeat, 0.0f, VK_FALSE, 1.0f, VK_FALSE,
                                     vk::CompareOp::eAlways, 0.0f, 0.0f, vk::BorderColor::eIntOpaqueBlack, VK_FALSE);
    UniqueSampler sampler = device.createSamplerUnique(info);
    Log(LogLevel::Debug) << "Creating a vulkan texture sampler: "
                         << reinterpret_cast<const void*>(static_cast<VkSampler>(sampler.get()));
    return sampler;
}

} // namespace Vulkan

// A throw in the constructor's body releases what was made in the reverse order of the members.
struct VulkanGraphicsPipelineImpl {
    VulkanGraphicsPipelineImpl(vk::PhysicalDevice physicalDevice, vk::Device device, vk::RenderPass renderPass,
                               uint64_t slotCount, const VulkanShader& shader, BlendMode blend)
    {
        initGraphicsPipeline(device, shader.graphicsPipelineLayout(), shader.vertShaderModule(),
                             shader.fragShaderModule(), renderPass, blend);
        // Each slot gets its own block of 64 bytes for the matrix plus 16 for the colour, 80 in
        // all, so writing one slot's values leaves those of another slot untouched.
        uniformBuffers.reserve(slotCount);
        for (uint64_t slot = 0; slot < slotCount; ++slot)
            uniformBuffers.push_back(Vulkan::createUniformBuffer(physicalDevice, device, kUniformBlockBytes));
        initTextureSampler(device);
    }

    void initGraphicsPipeline(vk::Device device, vk::PipelineLayout layout, vk::ShaderModule vertex,
                              vk::ShaderModule fragment, vk::RenderPass renderPass, BlendMode blend)
    {
        pipeline = Vulkan::createGraphicsPipeline(device, layout, vertex, fragment, renderPass, blend);
    }

    void initTextureSampler(vk::Device device) { sampler = Vulkan::createTextureSampler(device); }

    UniquePipeline pipeline;
    std::vector<VulkanDeviceMappedBuffer> uniformBuffers;
    UniqueSampler sampler;
    // Last, so it expires before anything of the pipeline is released.
    std::shared_ptr<const void> alive = std::make_shared<char>(0);
};

VulkanGraphicsPipeline::VulkanGraphicsPipeline(vk::PhysicalDevice physicalDevice, vk::Device device,
                                               vk::RenderPass renderPass, uint64_t slotCount,
                                               const VulkanShader& shader, BlendMode blend)
    : impl_(std::make_unique<VulkanGraphicsPipelineImpl>(physicalDevice, device, renderPass, slotCount, shader, blend))
{
}

// Defined here because destroying the unique_ptr needs the complete VulkanGraphicsPipelineImpl.
VulkanGraphicsPipeline::~VulkanGraphicsPipeline() = default;

// The slot is not range-checked, here or in uniformBuffer: it must be below uniformBufferCount(),
// which is the slotCount given at construction.
vk::DeviceMemory VulkanGraphicsPipeline::uniformBufferMemory(uint64_t slot) const
{
    return impl_->uniformBuffers[slot].deviceMemory();
}

vk::Buffer VulkanGraphicsPipeline::uniformBuffer(uint64_t slot) const { return impl_->uniformBuffers[slot].buffer(); }

uint64_t VulkanGraphicsPipeline::uniformBufferCount() const { return impl_->uniformBuffers.size(); }

// The handle is borrowed and is valid only as long as this object lives.
vk::Pipeline VulkanGraphicsPipeline::graphicsPipeline() const { return impl_->pipeline.get(); }

vk::Sampler VulkanGraphicsPipeline::textureSampler() const { return impl_->sampler.get(); }

// Lets a holder notice that the pipeline is gone without keeping it alive. Locking the pointer
// prolongs only the token, not the Vulkan objects, so a locked copy should not be kept.
std::weak_ptr<const void> VulkanGraphicsPipeline::liveness() const { return impl_->alive; }

VulkanGraphicsPipelineMap::VulkanGraphicsPipelineMap() = default;

// Members go in reverse: the Off pipelines first, then the Normal ones.
VulkanGraphicsPipelineMap::~VulkanGraphicsPipelineMap() = default;

VulkanGraphicsPipelineMap::VulkanGraphicsPipelineMap(VulkanGraphicsPipelineMap&& other) noexcept
    : normal_(std::move(other.normal_)), off_(std::move(other.off_))
{
    // A moved-from map is valid but its content is unspecified; clearing makes sure the source is
    // empty.
    other.normal_.clear();
    other.off_.clear();
}

VulkanGraphicsPipelineMap& VulkanGraphicsPipelineMap::operator=(VulkanGraphicsPipelineMap&& other) noexcept
{
    // Without this test a self-move would clear the maps and lose the pipelines.
    if (this != &other) {
        // The old pipelines are released in the destructor's order before the new ones arrive, so
        // the device must have finished with them by then.
        off_.clear();
        normal_.clear();
        normal_ = std::move(other.normal_);
        off_ = std::move(other.off_);
        other.normal_.clear();
        other.off_.clear();
    }
    return *this;
}

// Shader and blend mode alone are the key. When a pipeline is found, the render pass, slot count
// and other arguments are not looked at, so those of the first call stay in force. The reference
// stays good while other pipelines are added, since each one is held through its own pointer.
const VulkanGraphicsPipeline& VulkanGraphicsPipelineMap::ensureGraphicsPipeline(
    vk::PhysicalDevice physicalDevice, vk::Device device, vk::RenderPass renderPass, uint64_t slotCount,
    Shader shader, BlendMode blend, const VulkanShader& vulkanShader)
{
    auto& chosen = byBlend(normal_, off_, blend);
    const auto found = chosen.find(shader);
    if (found != chosen.end())
        return *found->second;
    Log(LogLevel::Debug) << "VulkanBackend: adding " << shader;
    // Built completely before the map is touched, so a throw leaves no empty entry behind.
    auto made = std::make_unique<VulkanGraphicsPipeline>(physicalDevice, device, renderPass, slotCount,
                                                         vulkanShader, blend);
    chosen.emplace(shader, std::move(made));
    return getGraphicsPipeline(shader, blend);
}

// Never creates anything: a pair that ensureGraphicsPipeline has not added yet throws.
const VulkanGraphicsPipeline& VulkanGraphicsPipelineMap::getGraphicsPipeline(Shader shader, BlendMode blend) const
{
    const auto& chosen = byBlend(normal_, off_, blend);
    const auto found = chosen.find(shader);
    if (found == chosen.end())
        Details::ThrowStream("Shader not implemented: ") << shader << ", " << blend;
    return *found->second;
}

} // namespace Veyr
