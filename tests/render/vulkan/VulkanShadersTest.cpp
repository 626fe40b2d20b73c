// ctest-labels: vulkan
// The built-in shader set on a borrowed backend over the fixture's device: the compiled stages,
// the shader map's hand-outs and refusals, the shared set layout, the placeholder texture and
// the backend's sharing of one map.
#include "render/vulkan/VulkanShaderCode.h"
#include "render/vulkan/VulkanShaders.h"
#include "support/Thrown.h"
#include "support/VulkanCreateCounter.h"
#include "support/VulkanBackendFixture.h"
#include "support/VulkanExtensionPointers.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// A table pairs each built-in shader with its two embedded SPIR-V arrays, and the tests send its
// rows through one VulkanShaderMap taken from the fixture's backend. Results are judged by the
// Vulkan create calls that a shared recorder notes, by object addresses and by error texts. The
// recorder must be cleared right before the call under test, so that creations() then gives what
// that call alone made. The fixture takes the map before each test and drops it before the base
// tear-down. The last tests release references one at a time to show who keeps the map and the
// backend alive.
struct Stage {
    const char* file; // under <build>/shaders
    const uint32_t* words;
    // A reference, so the table reads the size variable when a test runs; it does not matter
    // whether that variable was initialised before the table.
    const size_t& bytes;
};

struct BuiltIn {
    Shader shader;
    // Compared with the shader's own name(), which need not match the file names: the Text row
    // loads Font.vert.spv and Font.frag.spv.
    const char* name;
    // Expected answer of usesColor(). ColorTexture is the one row with true; PureColor has false.
    bool usesColor;
    Stage vert;
    Stage frag;
};

// One row for each shader the tests expect the map to build. The map size of 6 checked below
// depends on the number of rows, so a new row changes that number too.
const BuiltIn kBuiltIns[] = {
    {Shader::ChromaticAberration, "ChromaticAberration", false,
     {"ChromaticAberration.vert.spv", vlk_shaderChromaticAberrationVert, vlk_shaderChromaticAberrationVertSize},
     {"ChromaticAberration.frag.spv", vlk_shaderChromaticAberrationFrag, vlk_shaderChromaticAberrationFragSize}},
    {Shader::Skybox, "Skybox", false,
     {"Skybox.vert.spv", vlk_shaderSkyboxVert, vlk_shaderSkyboxVertSize},
     {"Skybox.frag.spv", vlk_shaderSkyboxFrag, vlk_shaderSkyboxFragSize}},
    {Shader::PureTexture, "PureTexture", false,
     {"PureTexture.vert.spv", vlk_shaderPureTextureVert, vlk_shaderPureTextureVertSize},
     {"PureTexture.frag.spv", vlk_shaderPureTextureFrag, vlk_shaderPureTextureFragSize}},
    {Shader::PureColor, "PureColor", false,
     {"PureColor.vert.spv", vlk_shaderPureColorVert, vlk_shaderPureColorVertSize},
     {"PureColor.frag.spv", vlk_shaderPureColorFrag, vlk_shaderPureColorFragSize}},
    {Shader::ColorTexture, "ColorTexture", true,
     {"ColorTexture.vert.spv", vlk_shaderColorTextureVert, vlk_shaderColorTextureVertSize},
     {"ColorTexture.frag.spv", vlk_shaderColorTextureFrag, vlk_shaderColorTextureFragSize}},
    {Shader::Text, "Text", false,
     {"Font.vert.spv", vlk_shaderFontVert, vlk_shaderFontVertSize},
     {"Font.frag.spv", vlk_shaderFontFrag, vlk_shaderFontFragSize}},
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector and no error,
// so the caller has to check for that.
std::vector<char> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class VulkanShadersTest : public VeyrTest::VulkanBackendFixture {
protected:
    void SetUp() override
    {
        VulkanBackendFixture::SetUp();
        // A fatal failure in the base set-up only returns from that function, so it is checked
        // here; going on could use a backend that was never made.
        if (HasFatalFailure())
            return;
        map = backend->getShaderMap();
        // Whatever making the backend and the map logged or created is dropped here, so each test
        // starts with an empty log and counts of zero.
        log->clear();
        VeyrTest::clearCreations();
    }
    void TearDown() override
    {
        // The map holds a reference to the backend, so it goes first; otherwise the base tear-down
        // would run while the backend is still held from here.
        map.reset();
        VulkanBackendFixture::TearDown();
    }

    // A strong reference for the length of the test. The backend keeps only a weak one, so
    // resetting this can end the map.
    std::shared_ptr<VulkanShaderMap> map;
};

// The arrays in the library are the modules spirv-val checked, word for word, and Vulkan is
// handed each array with its byte size (the layer parses the code it is given, so a short size
// would also show as a validation error).
TEST_F(VulkanShadersTest, ModulesAreTheCompiledStagesWithTheirByteSizes)
{
    for (const BuiltIn& b : kBuiltIns) {
        SCOPED_TRACE(b.name);
        for (const Stage* stage : {&b.vert, &b.frag}) {
            SCOPED_TRACE(stage->file);
            const std::vector<char> spv = readFile(std::string(VEYR_TEST_BINARY_DIR) + "/shaders/" + stage->file);
            // Stops here when the compiled file is missing or unreadable: the memcmp below would
            // pass over zero bytes.
            ASSERT_FALSE(spv.empty());
            EXPECT_EQ(stage->bytes, spv.size());
            // SPIR-V is a stream of 32-bit words, and Vulkan requires codeSize to be a multiple of
            // four.
            EXPECT_EQ(stage->bytes % 4, 0u);
            EXPECT_EQ(stage->words[0], 0x07230203u) << "SPIR-V magic number";
            // The smaller size bounds the compare, so a size mismatch is reported by the check
            // above without reading past either array.
            EXPECT_EQ(0, std::memcmp(stage->words, spv.data(), std::min(spv.size(), stage->bytes)));
        }
        // Restarting the count for each shader makes indices 0 and 1 below refer to this shader's
        // own modules.
        VeyrTest::clearCreations();
        map->ensureShader(physicalDevice, device, b.shader);
        const auto made = VeyrTest::creations();
        ASSERT_EQ(made.modules.size(), 2u);
        // Comparing the pointers and not the contents shows that the embedded array itself reaches
        // Vulkan, with no copy in between. The vertex module is expected first.
        EXPECT_EQ(made.modules[0].code, b.vert.words);
        EXPECT_EQ(made.modules[0].codeSize, b.vert.bytes);
        EXPECT_EQ(made.modules[1].code, b.frag.words);
        EXPECT_EQ(made.modules[1].codeSize, b.frag.bytes);
    }
}

// The first request for a shader makes four handles; the second makes none and returns the same
// address. Clearing the map then makes getShader refuse a shader it handed out before.
TEST_F(VulkanShadersTest, EnsureShaderMakesEachShaderOnceAndHandsOutTheSameObject)
{
    for (const BuiltIn& b : kBuiltIns) {
        SCOPED_TRACE(b.name);
        VeyrTest::clearCreations();
        const VulkanShader& first = map->ensureShader(physicalDevice, device, b.shader);
        EXPECT_EQ(VeyrTest::creations().total(), 4u) << "two modules, a set layout, a pipeline layout";
        EXPECT_STREQ(first.name(), b.name);
        EXPECT_TRUE(first.usesMvp());
        EXPECT_EQ(first.usesColor(), b.usesColor);
        EXPECT_TRUE(first.vertShaderModule() && first.fragShaderModule());
        EXPECT_NE(first.vertShaderModule(), first.fragShaderModule());

        VeyrTest::clearCreations();
        const VulkanShader& second = map->ensureShader(physicalDevice, device, b.shader);
        // Addresses are compared, so an equal copy would not pass.
        EXPECT_EQ(&second, &first);
        EXPECT_EQ(&map->getShader(b.shader), &first);
        EXPECT_EQ(second.vertShaderModule(), first.vertShaderModule());
        EXPECT_EQ(second.descriptorSetLayout(), first.descriptorSetLayout());
        EXPECT_EQ(VeyrTest::creations().total(), 0u);
    }
    EXPECT_EQ(map->size(), 6u);
    map->clearShaders();
    EXPECT_EQ(map->size(), 0u);
    // getShader only looks up and does not build on demand, so after the clear it throws and names
    // the enumerator.
    EXPECT_EQ(thrownText([&] { map->getShader(Shader::PureColor); }),
              "VulkanBackend: shader not implemented: Shader::PureColor");
    // The log was last cleared in SetUp, so this covers the whole test, the clear and the refused
    // lookup included.
    EXPECT_TRUE(log->messages().empty());
}

TEST_F(VulkanShadersTest, RefusedShadersMakeNothingAndLeaveTheMapEmpty)
{
    struct Case {
        Shader shader;
        std::string ensureError;
        std::string getError;
    };
    // Chaperone is an enumerator with an error of its own. The values 7 and -1 share the
    // unknown-type text in ensureShader, while getShader prints them as numbers.
    const Case cases[] = {
        {Shader::Chaperone, "VulkanShaders: Chaperone shader is not implemented",
         "VulkanBackend: shader not implemented: Shader::Chaperone"},
        {Shader(7), "VulkanShaders: unknown shader type", "VulkanBackend: shader not implemented: Shader(7)"},
        {Shader(-1), "VulkanShaders: unknown shader type", "VulkanBackend: shader not implemented: Shader(-1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ensureError);
        EXPECT_EQ(thrownText([&] { map->ensureShader(physicalDevice, device, c.shader); }), c.ensureError);
        // Checked after each refusal: an entry left behind by a failed ensureShader could be
        // handed out by getShader later.
        EXPECT_EQ(map->size(), 0u);
        EXPECT_EQ(VeyrTest::creations().total(), 0u);
        EXPECT_EQ(thrownText([&] { map->getShader(c.shader); }), c.getError);
    }
    // Skybox is a shader the map can build, yet the lookup refuses it as long as nothing has
    // ensured it.
    EXPECT_EQ(thrownText([&] { map->getShader(Shader::Skybox); }),
              "VulkanBackend: shader not implemented: Shader::Skybox");
    // A null backend is refused; the test needs some error text but does not pin its wording.
    EXPECT_NE(thrownText([] { VulkanShaderMap::create(nullptr); }), "");
}

// PureColor never samples, yet its sets are written like every other shader's: binding 1 must
// exist in its layout too.
TEST_F(VulkanShadersTest, EveryShaderHasTheSameTwoBindingSetLayout)
{
    for (const BuiltIn& b : kBuiltIns) {
        SCOPED_TRACE(b.name);
        VeyrTest::clearCreations();
        const VulkanShader& shader = map->ensureShader(physicalDevice, device, b.shader);
        const auto made = VeyrTest::creations();
        ASSERT_EQ(made.setLayouts.size(), 1u);
        const auto& setLayout = made.setLayouts[0];
        // Without flags this is neither a push-descriptor nor an update-after-bind layout, so its
        // sets can come from an ordinary pool like the one below.
        EXPECT_EQ(setLayout.flags, 0u);
        // With no immutable samplers in the layout, every write to binding 1 has to bring its own
        // sampler, as the image info below does.
        EXPECT_FALSE(setLayout.immutableSamplers);
        ASSERT_EQ(setLayout.bindings.size(), 2u);
        EXPECT_EQ(setLayout.bindings[0].binding, 0u);
        EXPECT_EQ(setLayout.bindings[0].descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
        EXPECT_EQ(setLayout.bindings[0].descriptorCount, 1u);
        // The uniform block is visible to both stages, the texture below to the fragment stage
        // alone.
        EXPECT_EQ(setLayout.bindings[0].stageFlags, VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT |
                                                                         VK_SHADER_STAGE_FRAGMENT_BIT));
        EXPECT_EQ(setLayout.bindings[1].binding, 1u);
        EXPECT_EQ(setLayout.bindings[1].descriptorType, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
        EXPECT_EQ(setLayout.bindings[1].descriptorCount, 1u);
        EXPECT_EQ(setLayout.bindings[1].stageFlags, VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT));
        ASSERT_EQ(made.pipelineLayouts.size(), 1u);
        // The pipeline layout must use the very handle the shader reports, so that sets allocated
        // from descriptorSetLayout() fit the pipelines built on it.
        EXPECT_EQ(made.pipelineLayouts[0].setLayouts,
                  std::vector<VkDescriptorSetLayout>{VkDescriptorSetLayout(shader.descriptorSetLayout())});
        EXPECT_EQ(made.pipelineLayouts[0].pushConstantRanges, 0u);
    }

    // Writing both bindings of a PureColor set, binding 1 with the placeholder, is accepted.
    const VulkanShader& pureColor = map->getShader(Shader::PureColor);
    // One descriptor of each type is enough, because the pool serves a single set with these two
    // bindings.
    const vk::DescriptorPoolSize sizes[] = {{vk::DescriptorType::eUniformBuffer, 1},
                                            {vk::DescriptorType::eCombinedImageSampler, 1}};
    // The unique set handle frees its set individually, which Vulkan allows only for a pool
    // created with eFreeDescriptorSet.
    vk::UniqueDescriptorPool pool = device.createDescriptorPoolUnique(
        vk::DescriptorPoolCreateInfo(vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, 1, sizes));
    const vk::DescriptorSetLayout setLayout = pureColor.descriptorSetLayout();
    // Declared after the pool, so it is freed before the pool is destroyed.
    vk::UniqueDescriptorSet set =
        std::move(device.allocateDescriptorSetsUnique(vk::DescriptorSetAllocateInfo(pool.get(), setLayout))[0]);
    HostBuffer block = hostBuffer(80, vk::BufferUsageFlagBits::eUniformBuffer);
    vk::UniqueSampler sampler = device.createSamplerUnique(vk::SamplerCreateInfo());
    const vk::DescriptorBufferInfo bufferInfo(block.buffer.get(), 0, 80);
    const vk::DescriptorImageInfo imageInfo(sampler.get(), map->placeholderView(vk::ImageViewType::e2D),
                                            vk::ImageLayout::eShaderReadOnlyOptimal);
    device.updateDescriptorSets(
        {vk::WriteDescriptorSet(set.get(), 0, 0, vk::DescriptorType::eUniformBuffer, {}, bufferInfo),
         vk::WriteDescriptorSet(set.get(), 1, 0, vk::DescriptorType::eCombinedImageSampler, imageInfo)},
        {});
}

// The first request for each kind may create the view; repeats return the same handle and create
// nothing. Callers get plain handles and must not destroy them.
TEST_F(VulkanShadersTest, PlaceholderViewsAreMadeOnceAndKeptByTheMap)
{
    const vk::ImageView flat = map->placeholderView(vk::ImageViewType::e2D);
    const vk::ImageView cube = map->placeholderView(vk::ImageViewType::eCube);
    EXPECT_TRUE(flat);
    EXPECT_TRUE(cube);
    EXPECT_NE(flat, cube);
    // Cleared after the first two requests, so the count of zero below speaks for the repeats
    // alone.
    VeyrTest::clearCreations();
    EXPECT_EQ(map->placeholderView(vk::ImageViewType::e2D), flat);
    EXPECT_EQ(map->placeholderView(vk::ImageViewType::eCube), cube);
    EXPECT_EQ(VeyrTest::creations().total(), 0u);
    // Every view type but a cube samples the 2D texel.
    EXPECT_EQ(map->placeholderView(vk::ImageViewType::e2DArray), flat);
}

// Follows the map's references: two holders, then one, then none, after which the next request
// builds a new map.
TEST_F(VulkanShadersTest, BackendHandsOutOneMapWhileAnythingHoldsIt)
{
    std::shared_ptr<VulkanShaderMap> other = backend->getShaderMap();
    EXPECT_EQ(other, map);
    const VulkanShader* pureColor = &map->ensureShader(physicalDevice, device, Shader::PureColor);
    EXPECT_EQ(&other->getShader(Shader::PureColor), pureColor);

    std::weak_ptr<VulkanShaderMap> old = map;
    map.reset();
    EXPECT_FALSE(old.expired()) << "the second holder keeps it";
    // The pointer returned here is a temporary that ends with the statement, so it does not
    // disturb the expiry check below.
    EXPECT_EQ(backend->getShaderMap(), other);
    other.reset();
    EXPECT_TRUE(old.expired()) << "the backend holds it only weakly";

    map = backend->getShaderMap();
    ASSERT_TRUE(map);
    // The new map starts empty: PureColor, built in the old one, is not carried over.
    EXPECT_EQ(map->size(), 0u);
    EXPECT_EQ(thrownText([&] { map->getShader(Shader::PureColor); }),
              "VulkanBackend: shader not implemented: Shader::PureColor");
}

// The map keeps the backend, and with it the device's objects' owner, alive: its modules go
// before the backend does, which the layer would report otherwise.
TEST_F(VulkanShadersTest, MapKeepsTheBackendAlive)
{
    // A shader and a placeholder view give the map device objects of its own to destroy at the
    // end.
    map->ensureShader(physicalDevice, device, Shader::Skybox);
    map->placeholderView(vk::ImageViewType::eCube);
    std::weak_ptr<VulkanBackend> weakBackend = backend;
    // The fixture's reference goes first, which leaves the map as the holder that keeps the
    // backend from expiring.
    backend.reset();
    EXPECT_FALSE(weakBackend.expired());
    map.reset();
    EXPECT_TRUE(weakBackend.expired());
}

} // namespace
