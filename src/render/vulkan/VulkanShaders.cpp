// The built-in shader set: the compiled stages of each Shader as modules, the one set layout and
// pipeline layout they share, and the map the entities of a backend share them through.
#include "render/vulkan/VulkanShaders.h"

#include "common/ThrowStream.h"
#include "render/vulkan/VulkanShaderCode.h"
#include "render/vulkan/VulkanTexture.h"

#include <algorithm>
#include <iterator>

namespace Veyr {

namespace {

// One tag per built-in shader; its VulkanShaderInfo names the compiled stages.
struct Shader_ChromaticAberration {};
struct Shader_Skybox {};
struct Shader_PureTexture {};
struct Shader_PureColor {};
struct Shader_ColorTexture {};
struct Shader_Text {};

// The code arrays are declared without a bound, so sizeof cannot give their length here; the byte
// size has to travel beside the pointer.
struct StageCode {
    const uint32_t* words;
    size_t bytes;
};

// Declared without a body on purpose of lookup: a tag that has no specialization below stops the
// build as soon as Container is instantiated with it, instead of yielding a shader without code.
template <class Tag>
struct VulkanShaderInfo;

template <>
struct VulkanShaderInfo<Shader_ChromaticAberration> {
    static constexpr const char* name = "ChromaticAberration";
    static constexpr bool usesMvp = true;
    static constexpr bool usesColor = false;
    static StageCode vert() { return {vlk_shaderChromaticAberrationVert, vlk_shaderChromaticAberrationVertSize}; }
    static StageCode frag() { return {vlk_shaderChromaticAberrationFrag, vlk_shaderChromaticAberrationFragSize}; }
};

template <>
struct VulkanShaderInfo<Shader_Skybox> {
    static constexpr const char* name = "Skybox";
    static constexpr bool usesMvp = true;
    static constexpr bool usesColor = false;
    static StageCode vert() { return {vlk_shaderSkyboxVert, vlk_shaderSkyboxVertSize}; }
    static StageCode frag() { return {vlk_shaderSkyboxFrag, vlk_shaderSkyboxFragSize}; }
};

template <>
struct VulkanShaderInfo<Shader_PureTexture> {
    static constexpr const char* name = "PureTexture";
    static constexpr bool usesMvp = true;
    static constexpr bool usesColor = false;
    static StageCode vert() { return {vlk_shaderPureTextureVert, vlk_shaderPureTextureVertSize}; }
    static StageCode frag() { return {vlk_shaderPureTextureFrag, vlk_shaderPureTextureFragSize}; }
};

template <>
struct VulkanShaderInfo<Shader_PureColor> {
    static constexpr const char* name = "PureColor";
    static constexpr bool usesMvp = true;
    static constexpr bool usesColor = false;
    static StageCode vert() { return {vlk_shaderPureColorVert, vlk_shaderPureColorVertSize}; }
    static StageCode frag() { return {vlk_shaderPureColorFrag, vlk_shaderPureColorFragSize}; }
};

template <>
struct VulkanShaderInfo<Shader_ColorTexture> {
    static constexpr const char* name = "ColorTexture";
    static constexpr bool usesMvp = true;
    // The only one of the six that answers true here.
    static constexpr bool usesColor = true;
    static StageCode vert() { return {vlk_shaderColorTextureVert, vlk_shaderColorTextureVertSize}; }
    static StageCode frag() { return {vlk_shaderColorTextureFrag, vlk_shaderColorTextureFragSize}; }
};

template <>
struct VulkanShaderInfo<Shader_Text> {
    static constexpr const char* name = "Text";
    static constexpr bool usesMvp = true;
    static constexpr bool usesColor = false;
    // The tag and the reported name are Text while the arrays are the Font ones, so a search for
    // Text among the compiled stages finds nothing.
    static StageCode vert() { return {vlk_shaderFontVert, vlk_shaderFontVertSize}; }
    static StageCode frag() { return {vlk_shaderFontFrag, vlk_shaderFontFragSize}; }
};

// The size goes to Vulkan unchanged, as codeSize counts bytes even though the pointer is to 32-bit
// words: a module of 5 words is passed as 20. A refused module throws, so a returned handle is
// usable and owned by the caller.
UniqueShaderModule createModule(vk::Device device, StageCode code)
{
    return device.createShaderModuleUnique(
        vk::ShaderModuleCreateInfo({}, code.bytes, code.bytes ? code.words : nullptr));
}

} // namespace

// Owns all device objects of one shader. Each is held by an owning handle, so when a later
// construction step throws, the members filled before it are released and no half-built shader
// remains.
struct VulkanShaderImpl {
    // The one IVulkanShader: a failed fragment module releases the vertex one on the way out.
    template <class Tag>
    class Container : public IVulkanShader {
    public:
        explicit Container(vk::Device device)
            : vert_(createModule(device, VulkanShaderInfo<Tag>::vert())),
              frag_(createModule(device, VulkanShaderInfo<Tag>::frag()))
        {
        }
        const char* name() const override { return VulkanShaderInfo<Tag>::name; }
        bool usesMvp() const override { return VulkanShaderInfo<Tag>::usesMvp; }
        bool usesColor() const override { return VulkanShaderInfo<Tag>::usesColor; }
        vk::ShaderModule vertShaderModule() const override { return vert_.get(); }
        vk::ShaderModule fragShaderModule() const override { return frag_.get(); }

    private:
        // The declaration order is the creation order: the vertex module exists before the
        // fragment one is attempted.
        UniqueShaderModule vert_;
        UniqueShaderModule frag_;
    };

    // The container comes first, so a shader without an implementation throws before a device
    // object is made. The set layout must precede the pipeline layout, which is built from its
    // handle.
    VulkanShaderImpl(vk::Device device, Shader which)
    {
        shader = makeContainer(device, which);
        createDescriptorSetLayout(device, which);
        createGraphicsPipelineLayout(device);
    }

    // Turns the runtime enum value into a compile-time tag. A new built-in shader needs a tag, a
    // VulkanShaderInfo specialization and a case here; without the case it ends in the
    // unknown-shader exception.
    static std::unique_ptr<IVulkanShader> makeContainer(vk::Device device, Shader which)
    {
        switch (which) {
        case Shader::ChromaticAberration:
            return std::make_unique<Container<Shader_ChromaticAberration>>(device);
        case Shader::Skybox:
            return std::make_unique<Container<Shader_Skybox>>(device);
        case Shader::PureTexture:
            return std::make_unique<Container<Shader_PureTexture>>(device);
        case Shader::PureColor:
            return std::make_unique<Container<Shader_PureColor>>(device);
        case Shader::ColorTexture:
            return std::make_unique<Container<Shader_ColorTexture>>(device);
        case Shader::Text:
            return std::make_unique<Container<Shader_Text>>(device);
        case Shader::Chaperone:
            Details::ThrowStream("VulkanShaders: Chaperone shader is not implemented");
        }
        // Reached by a value that no case names. The switch has no default, which lets a compiler
        // warn about an enumerator left out.
        Details::ThrowStream("VulkanShaders: unknown shader type");
    }

    // Every shader gets both bindings, PureColor too: one layout fits every entity's sets, and
    // binding 1 is always written (with a placeholder when there is nothing to sample).
    void createDescriptorSetLayout(vk::Device device, Shader)
    {
        // The binding numbers are a contract with the shader sources and with whoever writes the
        // sets: 0 is one uniform buffer read by both stages, 1 is one image with its sampler, read
        // by the fragment stage alone.
        const vk::DescriptorSetLayoutBinding bindings[] = {
            {0, vk::DescriptorType::eUniformBuffer, 1,
             vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eFragment, nullptr},
            {1, vk::DescriptorType::eCombinedImageSampler, 1, vk::ShaderStageFlagBits::eFragment, nullptr},
        };
        descriptorSetLayout = device.createDescriptorSetLayoutUnique(vk::DescriptorSetLayoutCreateInfo({}, bindings));
    }

    void createGraphicsPipelineLayout(vk::Device device)
    {
        // A named local, because the create info stores a pointer to the handle rather than a
        // copy. The layout has this one set, at index 0, and no push constant ranges.
        const vk::DescriptorSetLayout setLayout = descriptorSetLayout.get();
        pipelineLayout = device.createPipelineLayoutUnique(vk::PipelineLayoutCreateInfo({}, setLayout));
    }

    // Released bottom up: set layout, pipeline layout, then the modules.
    std::unique_ptr<IVulkanShader> shader;
    UniquePipelineLayout pipelineLayout;
    UniqueDescriptorSetLayout descriptorSetLayout;
};

// The physical device is accepted but not used. Construction either completes with both modules
// and both layouts or throws.
VulkanShader::VulkanShader(vk::PhysicalDevice, vk::Device device, Shader shader)
    : impl_(std::make_unique<VulkanShaderImpl>(device, shader))
{
}

VulkanShader::~VulkanShader() = default;

const char* VulkanShader::name() const { return impl_->shader->name(); }
bool VulkanShader::usesMvp() const { return impl_->shader->usesMvp(); }
bool VulkanShader::usesColor() const { return impl_->shader->usesColor(); }
vk::ShaderModule VulkanShader::vertShaderModule() const { return impl_->shader->vertShaderModule(); }
vk::ShaderModule VulkanShader::fragShaderModule() const { return impl_->shader->fragShaderModule(); }
// This and the other handle getters lend what impl_ owns: the handles are valid only while this
// VulkanShader lives.
vk::DescriptorSetLayout VulkanShader::descriptorSetLayout() const { return impl_->descriptorSetLayout.get(); }
vk::PipelineLayout VulkanShader::graphicsPipelineLayout() const { return impl_->pipelineLayout.get(); }

std::shared_ptr<VulkanShaderMap> VulkanShaderMap::create(std::shared_ptr<IRenderingBackend> backend)
{
    return std::make_shared<VulkanShaderMap>(std::move(backend));
}

VulkanShaderMap::VulkanShaderMap(std::shared_ptr<IRenderingBackend> backend) : IBase(std::move(backend)) {}

// The placeholders and shaders go before the backend reference (the IBase part), which keeps
// their device alive.
VulkanShaderMap::~VulkanShaderMap() = default;

// The device arguments matter only when the shader is missing; a cached one is returned without
// comparing them. The reference lasts until clearShaders or the end of the map.
const VulkanShader& VulkanShaderMap::ensureShader(vk::PhysicalDevice physicalDevice, vk::Device device,
                                                  Shader shader)
{
    const auto found = shaders_.find(shader);
    if (found != shaders_.end())
        return *found->second;
    // Built before the map is touched, so a throwing constructor leaves no empty entry and the
    // next call tries again.
    auto made = std::make_unique<VulkanShader>(physicalDevice, device, shader);
    shaders_.emplace(shader, std::move(made));
    return getShader(shader);
}

// Lookup only, never a build: it throws for a shader that ensureShader has not made, or that
// clearShaders has since dropped.
const VulkanShader& VulkanShaderMap::getShader(Shader shader) const
{
    const auto found = shaders_.find(shader);
    if (found == shaders_.end())
        Details::ThrowStream("VulkanBackend: shader not implemented: ") << shader;
    return *found->second;
}

// References and handles obtained earlier dangle after this, so the device must have finished with
// them. The placeholders stay, and ensureShader can build the shaders anew.
void VulkanShaderMap::clearShaders() { shaders_.clear(); }

namespace {

// One opaque white texel wherever it is sampled. A cube goes through the BC1 path, the only
// one the texture takes six layers in: one 4 x 4 block per face whose first endpoint is white
// and whose sixteen indices all pick it.
Image whiteImage(bool cube)
{
    Image image;
    if (!cube) {
        image.allocate(ImageFormat::BGRA32, {1, 1}, 1, 1);
        // With each byte at its maximum, the order of the colour channels makes no difference.
        std::fill_n(image.getData(0, 0), image.bytesPerLayer(0), uint8_t(0xFF));
        return image;
    }
    image.allocate(ImageFormat::DXT1, {4, 4}, 6, 1);
    const uint8_t whiteBlock[8] = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // A 4 x 4 face is a single 8-byte block, so the loop fills 6 x 8 = 48 bytes in all.
    for (uint64_t face = 0; face < 6; ++face)
        std::copy(std::begin(whiteBlock), std::end(whiteBlock), image.getData(face, 0));
    return image;
}

} // namespace

// Made on first request and kept, one for cubes and one for all other view types, which get the 2D
// view. The map retains ownership of the texture behind the returned view.
vk::ImageView VulkanShaderMap::placeholderView(vk::ImageViewType type)
{
    const bool cube = type == vk::ImageViewType::eCube;
    // A reference to the member, so that the assignment below fills the cache and not a local
    // copy.
    std::shared_ptr<VulkanTexture>& placeholder = cube ? placeholderCube_ : placeholder2D_;
    if (!placeholder) {
        auto texture = VulkanTexture::createEmptyTexture(backend());
        texture->load(whiteImage(cube));
        // Stored only after the load has succeeded: if it throws, the slot stays null and a later
        // call starts over instead of returning the view of an unfilled texture.
        placeholder = std::move(texture);
    }
    return placeholder->textureImageView();
}

} // namespace Veyr
