// ctest-labels: vulkan
// Graphics pipelines of the built-in shaders on a borrowed backend over the fixture's device:
// one per (Shader, BlendMode) in a map, each with its sampler and per-slot uniform blocks, and
// the refusals that make nothing.
#include "render/vulkan/VulkanPipelines.h"
#include "render/vulkan/VulkanShaders.h"
#include "support/Thrown.h"
#include "support/VulkanCreateCounter.h"
#include "support/VulkanBackendFixture.h"
#include "support/VulkanExtensionPointers.h"


#include <array>
#include <cstring>
#include <sstream>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// Tests call ensure(), which builds the shader through the shader map and then asks the pipeline
// map for the pair. The creation counters and the captured log tell whether a call made something
// new or returned what was there, so both are cleared after set-up.
class VulkanPipelinesTest : public VeyrTest::VulkanBackendFixture {
protected:
    void SetUp() override
    {
        VulkanBackendFixture::SetUp();
        // A fatal failure in the base set-up returns from that function alone, so without this
        // check the lines below would use a backend or device that may not exist.
        if (HasFatalFailure())
            return;
        shaders = backend->getShaderMap();
        renderPass = makeRenderPass(vk::AttachmentLoadOp::eClear);
        // Cleared last, so that the shader map and render pass made above are not counted in a
        // test's expectations.
        log->clear();
        VeyrTest::clearCreations();
    }
    void TearDown() override
    {
        // Pipelines, their samplers and buffers, the render pass and the shaders belong to the
        // device, so they are released before the base class tears it down, the pipelines ahead of
        // what they were built from.
        map = {};
        renderPass.reset();
        shaders.reset();
        VulkanBackendFixture::TearDown();
    }

    // The smallest render pass a pipeline can be built for: one RGBA colour attachment.
    vk::UniqueRenderPass makeRenderPass(vk::AttachmentLoadOp loadOp)
    {
        // The undefined initial layout lets the image's old contents be dropped, which suits a
        // freshly made image. The final layout leaves it ready to be copied from, so the drawing
        // test can read it back without a barrier of its own.
        const vk::AttachmentDescription attachment({}, vk::Format::eR8G8B8A8Unorm, vk::SampleCountFlagBits::e1, loadOp,
                                                   vk::AttachmentStoreOp::eStore, vk::AttachmentLoadOp::eDontCare,
                                                   vk::AttachmentStoreOp::eDontCare, vk::ImageLayout::eUndefined,
                                                   vk::ImageLayout::eTransferSrcOptimal);
        const vk::AttachmentReference colour(0, vk::ImageLayout::eColorAttachmentOptimal);
        const vk::SubpassDescription subpass({}, vk::PipelineBindPoint::eGraphics, {}, colour);
        return device.createRenderPassUnique(vk::RenderPassCreateInfo({}, attachment, subpass));
    }

    // A null pass selects the fixture's render pass. The returned reference points into the map,
    // and the tests compare addresses to tell a cached pipeline from a new one.
    const VulkanGraphicsPipeline& ensure(Shader shader, BlendMode blend, uint64_t slots = 2,
                                         vk::RenderPass pass = nullptr)
    {
        const VulkanShader& vulkanShader = shaders->ensureShader(physicalDevice, device, shader);
        return map.ensureGraphicsPipeline(physicalDevice, device, pass ? pass : renderPass.get(), slots, shader, blend,
                                          vulkanShader);
    }

    std::shared_ptr<VulkanShaderMap> shaders;
    vk::UniqueRenderPass renderPass;
    VulkanGraphicsPipelineMap map;
};

TEST_F(VulkanPipelinesTest, OnePipelinePerPairEachWithItsOwnSamplerAndBuffers)
{
    const VulkanGraphicsPipeline& normal = ensure(Shader::PureColor, BlendMode::Normal);
    EXPECT_EQ(&ensure(Shader::PureColor, BlendMode::Normal), &normal);
    EXPECT_EQ(&map.getGraphicsPipeline(Shader::PureColor, BlendMode::Normal), &normal);
    EXPECT_EQ(log->count("VulkanBackend: adding Shader::PureColor"), 1u);
    EXPECT_EQ(VeyrTest::creations().pipelines, 1u);

    const VulkanGraphicsPipeline& off = ensure(Shader::PureColor, BlendMode::Off);
    EXPECT_EQ(&ensure(Shader::PureColor, BlendMode::Off), &off);
    // The searched text leaves out the blend mode, so both pairs match it: four ensure calls on
    // two pairs give two lines, not four.
    EXPECT_EQ(log->count("VulkanBackend: adding Shader::PureColor"), 2u) << "once per pair";
    EXPECT_EQ(map.size(), 2u);

    EXPECT_NE(&off, &normal);
    EXPECT_NE(off.graphicsPipeline(), normal.graphicsPipeline());
    EXPECT_NE(off.textureSampler(), normal.textureSampler());
    for (uint64_t slot = 0; slot < 2; ++slot) {
        EXPECT_NE(off.uniformBuffer(slot), normal.uniformBuffer(slot));
        EXPECT_NE(off.uniformBufferMemory(slot), normal.uniformBufferMemory(slot));
    }
    // Counts everything since SetUp cleared the counters, so the repeated ensure calls have added
    // neither a pipeline nor a sampler.
    const auto made = VeyrTest::creations();
    EXPECT_EQ(made.pipelines, 2u);
    EXPECT_EQ(made.samplers, 2u);

    // Every shader builds against the same render pass, the samplers' among them.
    for (Shader shader : {Shader::ChromaticAberration, Shader::Skybox, Shader::PureTexture, Shader::ColorTexture,
                          Shader::Text})
        for (BlendMode blend : {BlendMode::Off, BlendMode::Normal})
            EXPECT_TRUE(ensure(shader, blend).graphicsPipeline());
    // The two PureColor pairs from above plus five shaders times two blend modes: 2 + 10 = 12.
    EXPECT_EQ(map.size(), 12u);
}

TEST_F(VulkanPipelinesTest, OneHostWritableEightyByteBlockPerSlot)
{
    // Zero slots is a valid request: it gives a pipeline without uniform blocks, and the loop
    // below then has nothing to check.
    for (uint64_t slots : {0u, 1u, 2u}) {
        SCOPED_TRACE(slots);
        // A new map for each count, because a map that already holds the pair would return its
        // first pipeline and ignore the new count.
        VulkanGraphicsPipelineMap fresh;
        // The shader is built before the counters are cleared, so that the buffers counted below
        // come from the pipeline alone.
        const VulkanShader& vulkanShader = shaders->ensureShader(physicalDevice, device, Shader::PureTexture);
        VeyrTest::clearCreations();
        const VulkanGraphicsPipeline& pipeline = fresh.ensureGraphicsPipeline(
            physicalDevice, device, renderPass.get(), slots, Shader::PureTexture, BlendMode::Normal, vulkanShader);
        EXPECT_EQ(pipeline.uniformBufferCount(), slots);
        const auto made = VeyrTest::creations();
        ASSERT_EQ(made.buffers.size(), slots);
        for (uint64_t slot = 0; slot < slots; ++slot) {
            // 80 bytes are a 4 x 4 float matrix (64) followed by a four-float colour (16), the
            // layout that the drawing test at the end of this file writes.
            EXPECT_EQ(made.buffers[slot].size, 80u);
            EXPECT_EQ(made.buffers[slot].usage, VkBufferUsageFlags(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT));
            // What the entity does each frame: map the slot's block, write it, unmap; the layer
            // refuses the mapping of memory that is not host-visible.
            void* data = device.mapMemory(pipeline.uniformBufferMemory(slot), 0, 80);
            std::memset(data, 0, 80);
            device.unmapMemory(pipeline.uniformBufferMemory(slot));
        }
        if (slots == 2) {
            EXPECT_NE(pipeline.uniformBuffer(0), pipeline.uniformBuffer(1));
        }
    }
}

TEST_F(VulkanPipelinesTest, LaterEnsureWithAnotherRenderPassOrCountReturnsTheFirst)
{
    const VulkanGraphicsPipeline& first = ensure(Shader::Text, BlendMode::Normal, 2);
    // Copied by value, since the reference would show a new handle if the pipeline were rebuilt in
    // place.
    const vk::Pipeline handle = first.graphicsPipeline();
    // Made before the counters and the log are cleared, so the expected total of zero covers the
    // two ensure calls alone.
    vk::UniqueRenderPass other = makeRenderPass(vk::AttachmentLoadOp::eDontCare);
    VeyrTest::clearCreations();
    log->clear();
    // The passes differ in their load operation, which Vulkan leaves out of render pass
    // compatibility, so the first pipeline can be used with either.
    EXPECT_EQ(&ensure(Shader::Text, BlendMode::Normal, 1, other.get()), &first);
    EXPECT_EQ(&ensure(Shader::Text, BlendMode::Normal, 3), &first);
    EXPECT_EQ(first.graphicsPipeline(), handle);
    // The count stays at that of the first call even after a request for 3, so a caller may not
    // index slots by the count it asked for later.
    EXPECT_EQ(first.uniformBufferCount(), 2u);
    EXPECT_EQ(VeyrTest::creations().total(), 0u);
    EXPECT_TRUE(log->messages().empty());
}

TEST_F(VulkanPipelinesTest, UnknownBlendModeIsRefusedBeforeAnythingIsMade)
{
    // Neither Off nor Normal; the cast makes a value that no named mode has.
    const BlendMode two = BlendMode(2);
    // Built first, as the calls below need a real shader and its creation must not show in the
    // counters.
    const VulkanShader& pureColor = shaders->ensureShader(physicalDevice, device, Shader::PureColor);
    VeyrTest::clearCreations();
    EXPECT_EQ(thrownText([&] {
                  map.ensureGraphicsPipeline(physicalDevice, device, renderPass.get(), 2, Shader::PureColor, two,
                                             pureColor);
              }),
              "Unexpected BlendMode: BlendMode(2)");
    EXPECT_EQ(thrownText([&] { map.getGraphicsPipeline(Shader::PureColor, two); }),
              "Unexpected BlendMode: BlendMode(2)");
    // The free function makes its own check, with "Unhandled" where the map says "Unexpected", so
    // it also refuses the mode when called without the map.
    EXPECT_EQ(thrownText([&] {
                  Vulkan::createGraphicsPipeline(device, pureColor.graphicsPipelineLayout(),
                                                 pureColor.vertShaderModule(), pureColor.fragShaderModule(),
                                                 renderPass.get(), two);
              }),
              "Unhandled BlendMode: BlendMode(2)");
    // A refused pair must not leave an empty entry behind, or a later lookup would find a pipeline
    // that was not built.
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(VeyrTest::creations().total(), 0u);
    EXPECT_TRUE(log->messages().empty());
}

TEST_F(VulkanPipelinesTest, PairsNeverEnsuredAreNotFound)
{
    EXPECT_EQ(thrownText([&] { map.getGraphicsPipeline(Shader::PureColor, BlendMode::Normal); }),
              "Shader not implemented: Shader::PureColor, BlendMode::Normal");
    // With one blend mode present the other is still not found: the lookup matches the whole pair,
    // and getGraphicsPipeline does not build what is missing.
    ensure(Shader::Skybox, BlendMode::Normal);
    EXPECT_EQ(thrownText([&] { map.getGraphicsPipeline(Shader::Skybox, BlendMode::Off); }),
              "Shader not implemented: Shader::Skybox, BlendMode::Off");
}

TEST_F(VulkanPipelinesTest, SamplerCreationIsLoggedWithItsHandle)
{
    UniqueSampler sampler = Vulkan::createTextureSampler(device);
    ASSERT_TRUE(sampler);
    std::ostringstream expected;
    // Formatted as a pointer to match the log line, since the handle's value is known only at run
    // time.
    expected << "Creating a vulkan texture sampler: "
             << reinterpret_cast<const void*>(static_cast<VkSampler>(sampler.get()));
    EXPECT_TRUE(log->contains(LogLevel::Debug, expected.str())) << expected.str();
    EXPECT_EQ(log->messages().size(), 1u);
}

// What others keep per pipeline handle asks liveness(): a later pipeline may get the same value.
TEST_F(VulkanPipelinesTest, LivenessExpiresWithThePipelineAndMovesWithTheMap)
{
    const VulkanGraphicsPipeline& pipeline = ensure(Shader::ColorTexture, BlendMode::Off);
    // A weak pointer does not keep the pipeline alive, so its expiry tells exactly when the
    // pipeline's own token is gone.
    const std::weak_ptr<const void> alive = pipeline.liveness();
    EXPECT_FALSE(alive.expired());

    VulkanGraphicsPipelineMap moved(std::move(map));
    // The moved-from map is required to be empty, not merely valid, so it no longer claims pairs
    // whose pipelines now belong to another map.
    EXPECT_EQ(map.size(), 0u);
    // The same address as before the move: references handed out earlier stay good while ownership
    // passes between maps.
    EXPECT_EQ(&moved.getGraphicsPipeline(Shader::ColorTexture, BlendMode::Off), &pipeline);
    EXPECT_FALSE(alive.expired());

    VulkanGraphicsPipelineMap assigned;
    assigned = std::move(moved);
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_FALSE(alive.expired());

    // Replacing the contents destroys the pipeline, so the reference taken at the start dangles
    // from here on and only the weak pointer may still be asked.
    assigned = VulkanGraphicsPipelineMap();
    EXPECT_TRUE(alive.expired());
}

// One draw of a quad over a 4 x 4 target through a built pipeline, binding 1 sampling the shader
// map's placeholder: shows that the placeholder is one opaque white texel (2D and cube), and the
// fixed blend state, without any entity.
TEST_F(VulkanPipelinesTest, QuadOverPlaceholderDrawsTheBlockColourAndBlends)
{
    struct Case {
        const char* name;
        Shader shader;
        BlendMode blend;
        std::array<float, 4> colour; // the block's
        std::array<float, 4> clear;
        // Bytes in RGBA order, each the colour times 255 and rounded: 0.25 gives 63.75, so 64, and
        // 0.75 gives 191.25, so 191. In the blended case alpha is 0.625, which gives 159.
        std::array<int, 4> expected;
    };
    const Case cases[] = {
        {"texture tinted", Shader::PureTexture, BlendMode::Off, {0.25f, 0.5f, 0.75f, 1.0f}, {0, 0, 0, 0},
         {64, 128, 191, 255}},
        {"cube placeholder", Shader::Skybox, BlendMode::Off, {0, 0, 0, 0}, {0, 0, 0, 0}, {255, 255, 255, 255}},
        {"colour only", Shader::PureColor, BlendMode::Off, {0.0f, 1.0f, 0.0f, 0.5f}, {1, 1, 1, 1}, {0, 255, 0, 128}},
        // 0.25 of the source plus 0.75 of the old colour; alpha 0.25 + 0.75 x 0.5.
        {"normal blending", Shader::PureTexture, BlendMode::Normal, {1.0f, 0.0f, 0.0f, 0.25f}, {0, 0, 1, 0.5f},
         {64, 0, 191, 159}},
    };
    constexpr uint32_t kSize = 4;
    // Clockwise on screen (y down), so front-facing: top-left, top-right, bottom-right, then
    // top-left, bottom-right, bottom-left. pos, tex, colour.
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    // The corners are repeated in the vertex buffer because the draw below uses no index buffer.
    const int order[6] = {0, 1, 2, 0, 2, 3};
    HostBuffer vertices = hostBuffer(6 * 40, vk::BufferUsageFlagBits::eVertexBuffer);
    for (int i = 0; i < 6; ++i) {
        const float* c = corners[order[i]];
        // Ten floats make the 40 bytes per vertex. Texture coordinates map -1..1 to 0..1, so the
        // corner (-1, 1) gets (0, 1). The vertex colour is white, which leaves any tint to the
        // uniform block.
        const float vertex[10] = {c[0], c[1], 0, 1, (c[0] + 1) / 2, (c[1] + 1) / 2, 1, 1, 1, 1};
        std::memcpy(vertices.data + i * 40, vertex, 40);
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built with a single slot, so block 0 is the one that is written and bound below.
        VulkanGraphicsPipelineMap pipelines;
        const VulkanShader& shader = shaders->ensureShader(physicalDevice, device, c.shader);
        const VulkanGraphicsPipeline& pipeline = pipelines.ensureGraphicsPipeline(
            physicalDevice, device, renderPass.get(), 1, c.shader, c.blend, shader);

        vk::UniqueImage image = device.createImageUnique(vk::ImageCreateInfo(
            {}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, vk::Extent3D(kSize, kSize, 1), 1, 1,
            vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
            vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferSrc));
        const auto req = device.getImageMemoryRequirements(image.get());
        vk::UniqueDeviceMemory memory = device.allocateMemoryUnique(vk::MemoryAllocateInfo(
            req.size, memoryType(req.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal)));
        // An image needs its memory bound before a view of it can be made.
        device.bindImageMemory(image.get(), memory.get(), 0);
        vk::UniqueImageView view = device.createImageViewUnique(
            vk::ImageViewCreateInfo({}, image.get(), vk::ImageViewType::e2D, vk::Format::eR8G8B8A8Unorm, {},
                                    vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1)));
        // The create info stores a pointer to the view handle, so the handle has to be a named
        // variable that outlives the call; setLayout below is one for the same reason.
        const vk::ImageView attachment = view.get();
        vk::UniqueFramebuffer framebuffer = device.createFramebufferUnique(
            vk::FramebufferCreateInfo({}, renderPass.get(), attachment, kSize, kSize, 1));

        // An identity matrix, so the corners pass through as clip coordinates, and then the case's
        // colour: 16 + 4 floats are the 80 bytes. Being symmetric, the matrix reads the same by
        // rows or by columns.
        const float block[20] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                 c.colour[0], c.colour[1], c.colour[2], c.colour[3]};
        void* data = device.mapMemory(pipeline.uniformBufferMemory(0), 0, 80);
        std::memcpy(data, block, 80);
        device.unmapMemory(pipeline.uniformBufferMemory(0));

        // Sized for exactly one set with one descriptor of each type. The set is not freed by
        // itself but goes with the pool at the end of the pass.
        const vk::DescriptorPoolSize sizes[] = {{vk::DescriptorType::eUniformBuffer, 1},
                                                {vk::DescriptorType::eCombinedImageSampler, 1}};
        vk::UniqueDescriptorPool pool = device.createDescriptorPoolUnique(vk::DescriptorPoolCreateInfo({}, 1, sizes));
        const vk::DescriptorSetLayout setLayout = shader.descriptorSetLayout();
        const vk::DescriptorSet set = device.allocateDescriptorSets(vk::DescriptorSetAllocateInfo(pool.get(), setLayout))[0];
        const vk::DescriptorBufferInfo bufferInfo(pipeline.uniformBuffer(0), 0, 80);
        // The view type has to match the sampler type the shader declares, and the skybox samples
        // a cube.
        const vk::ImageViewType viewType =
            c.shader == Shader::Skybox ? vk::ImageViewType::eCube : vk::ImageViewType::e2D;
        const vk::DescriptorImageInfo imageInfo(pipeline.textureSampler(), shaders->placeholderView(viewType),
                                                vk::ImageLayout::eShaderReadOnlyOptimal);
        // Binding 0 is the uniform block and binding 1 the sampled image. Both are written before
        // the set is bound in the command buffer.
        device.updateDescriptorSets(
            {vk::WriteDescriptorSet(set, 0, 0, vk::DescriptorType::eUniformBuffer, {}, bufferInfo),
             vk::WriteDescriptorSet(set, 1, 0, vk::DescriptorType::eCombinedImageSampler, imageInfo)},
            {});

        runNow([&](vk::CommandBuffer cb) {
            // Used because the render pass loads with eClear; in the blending case it is also the
            // old colour that the quad is mixed with.
            const vk::ClearValue clear(vk::ClearColorValue(c.clear));
            cb.beginRenderPass(vk::RenderPassBeginInfo(renderPass.get(), framebuffer.get(),
                                                       vk::Rect2D({0, 0}, {kSize, kSize}), clear),
                               vk::SubpassContents::eInline);
            // The height is positive, so clip y = -1 lands at the top of the target, as the corner
            // order above assumes for front faces.
            cb.setViewport(0, vk::Viewport(0, 0, float(kSize), float(kSize), 0, 1));
            cb.setScissor(0, vk::Rect2D({0, 0}, {kSize, kSize}));
            cb.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.graphicsPipeline());
            cb.bindVertexBuffers(0, vertices.buffer.get(), vk::DeviceSize(0));
            cb.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, shader.graphicsPipelineLayout(), 0, set, {});
            cb.draw(6, 1, 0, 0);
            // Ending the pass moves the image to its final layout, eTransferSrcOptimal, which is
            // the layout readImage is told to expect.
            cb.endRenderPass();
        });
        const std::vector<uint8_t> pixels =
            readImage(image.get(), vk::ImageLayout::eTransferSrcOptimal, kSize, kSize, 1, kSize * kSize * 4);
        // i % 4 picks the channel, so each of the 16 pixels is held to the same colour. The
        // tolerance of 1 allows either rounding of a value such as 0.5 x 255 = 127.5.
        for (size_t i = 0; i < pixels.size(); ++i)
            ASSERT_NEAR(int(pixels[i]), c.expected[i % 4], 1) << "byte " << i;
    }
}

} // namespace
