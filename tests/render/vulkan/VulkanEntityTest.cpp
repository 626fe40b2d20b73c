// ctest-labels: vulkan
// Vulkan entities drawn on lavapipe: the tree walk (visibility, masks, transforms), every draw
// with its own block, textures followed from frame to frame, targets replaced or several, and
// the refusals; pixels are compared whole against boxes computed from the inputs.
#include "render/TextureRef.h"
#include "support/Thrown.h"
#include "support/VulkanCreateCounter.h"
#include "support/VulkanDrawFixture.h"

#include <functional>

using namespace Veyr;
using namespace VeyrTest;

namespace {

const glm::vec4 kRed(1.f, 0.f, 0.f, 1.f);
const glm::vec4 kGreen(0.f, 1.f, 0.f, 1.f);
const glm::vec4 kBlue(0.f, 0.f, 1.f, 1.f);
const glm::vec4 kWhite(1.f);
const glm::vec4 kClear(0.f);

// The pixels a square of half side h about (cx, cy) in corrected clip space covers (y up),
// through the viewport that starts at column x0 and is width x height.
struct Box {
    uint32_t x0, y0, x1, y1;
    glm::vec4 colour;
};
Box boxAt(float cx, float cy, float h, uint32_t width, uint32_t height, glm::vec4 colour, uint32_t x0 = 0)
{
    const auto column = [&](float x) { return uint32_t(x0 + std::lround((x + 1.f) / 2.f * width)); };
    const auto row = [&](float y) { return uint32_t(std::lround((1.f - y) / 2.f * height)); };
    return {column(cx - h), row(cy + h), column(cx + h), row(cy - h), colour};
}

glm::mat4 shifted(float x, float y) { return clipCorrection() * glm::translate(glm::mat4(1.f), glm::vec3(x, y, 0.f)); }

class VulkanEntityTest : public VulkanDrawFixture {
protected:
    static constexpr uint32_t kSide = 16;

    // Every pixel is the colour of the last box holding it, or the clear colour.
    void expectImage(VulkanFrameRecorder& recorder, const std::vector<uint8_t>& frame, const std::vector<Box>& boxes)
    {
        int wrong = 0;
        for (uint32_t y = 0; y < recorder.height(); ++y)
            for (uint32_t x = 0; x < recorder.width(); ++x) {
                glm::vec4 expected = kClear;
                for (const Box& b : boxes)
                    if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1)
                        expected = b.colour;
                const auto result = pixelNear(recorder.pixel(frame, x, y), toBytes(expected));
                if (!result && ++wrong <= 8)
                    ADD_FAILURE() << result.message() << " at " << x << ", " << y;
            }
        EXPECT_EQ(wrong, 0);
    }

    std::shared_ptr<VulkanEntity> square(glm::vec4 colour, float half = 0.25f)
    {
        return entity(Shader::PureColor, mesh(quad({-half, -half, half, half})), colour);
    }

    static void place(IEntity& e, glm::vec3 position)
    {
        e.getTransform().position = position;
        e.getTransform().updateXform();
    }

    // A frame that prepares one list of entities and draws another, so that a draw can meet an
    // entity the frame never prepared; the draw's refusal is what the caller looks at.
    static void drawUnprepared(VulkanFrameRecorder& recorder,
                               const std::vector<std::shared_ptr<VulkanEntity>>& prepared,
                               const std::shared_ptr<VulkanEntity>& drawn, uint64_t slot = 0)
    {
        VulkanGraphicsPipelineMap* pipelines = nullptr;
        recorder.frame(
            vk::AttachmentLoadOp::eClear, {0.f, 0.f, 0.f, 0.f},
            [&](uint32_t count, vk::RenderPass renderPass, VulkanGraphicsPipelineMap& map) {
                pipelines = &map;
                for (const auto& e : prepared)
                    e->ensureResources(count, renderPass, map);
            },
            [&](vk::CommandBuffer cb, uint64_t s) {
                drawn->draw(cb, s, glm::mat4(1.f), clipCorrection(), ~0u, *pipelines);
            },
            slot);
    }
};

TEST_F(VulkanEntityTest, VisibilityMasksAndMeshDecideWhatOfTheTreeIsDrawn)
{
    // Parent top left, child C top right, child D bottom right; the camera's mask is bit 0.
    struct Case {
        const char* name;
        EntityVisibility parentVisibility;
        bool parentMesh;
        uint32_t parentMask, cMask, dMask;
        bool parentDrawn, cDrawn, dDrawn;
    };
    const Case cases[] = {
        {"all shown", EntityVisibility::Visible, true, 1, 1, 1, true, true, true},
        {"children only", EntityVisibility::ChildrenOnly, true, 1, 1, 1, false, true, true},
        {"hidden takes the children along", EntityVisibility::Hidden, true, 1, 1, 1, false, false, false},
        {"any value above hidden hides", EntityVisibility(7), true, 1, 1, 1, false, false, false},
        {"parent's mask misses, children drawn", EntityVisibility::Visible, true, 2, 1, 3, false, true, true},
        {"each child with its own mask", EntityVisibility::Visible, true, 2, 1, 2, false, true, false},
        {"a child's mask misses", EntityVisibility::Visible, true, 1, 2, 1, true, false, true},
        {"no mesh: the children still draw", EntityVisibility::Visible, false, 1, 1, 1, false, true, true},
    };
    VulkanFrameRecorder recorder(backend, kSide, kSide);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parent = square(kRed);
        if (!c.parentMesh)
            parent->setMesh(nullptr);
        auto childC = square(kGreen);
        auto childD = square(kBlue);
        place(*parent, {-0.5f, 0.5f, 0.f});
        place(*childC, {1.f, 0.f, 0.f});
        place(*childD, {1.f, -1.f, 0.f});
        parent->addChild(std::shared_ptr<IEntity>(childC));
        parent->addChild(std::shared_ptr<IEntity>(childD));
        parent->visibility = c.parentVisibility;
        parent->layerMask = c.parentMask;
        childC->layerMask = c.cMask;
        childD->layerMask = c.dMask;

        const auto frame = drawFrame(recorder, {parent}, clipCorrection(), {0.f, 0.f, 0.f, 0.f}, 0, 1u);
        std::vector<Box> boxes;
        if (c.parentDrawn)
            boxes.push_back(boxAt(-0.5f, 0.5f, 0.25f, kSide, kSide, kRed));
        if (c.cDrawn)
            boxes.push_back(boxAt(0.5f, 0.5f, 0.25f, kSide, kSide, kGreen));
        if (c.dDrawn)
            boxes.push_back(boxAt(0.5f, -0.5f, 0.25f, kSide, kSide, kBlue));
        expectImage(recorder, frame, boxes);
    }
}

TEST_F(VulkanEntityTest, AChildLandsAtViewProjectionTimesParentWorldTimesChild)
{
    // Parent at (0.5, 0), turned a quarter to the left and halved; the child one unit along the
    // parent's x axis, which the turn points up: world (0.5, 0) + 0.5 x (0, 1) = (0.5, 0.5).
    // The camera shifts everything by -0.5 in x.
    auto parent = square(kRed);
    auto child = square(kGreen);
    Transform& t = parent->getTransform();
    t.position = {0.5f, 0.f, 0.f};
    t.orientation = glm::angleAxis(glm::radians(90.f), glm::vec3(0.f, 0.f, 1.f));
    t.scale = glm::vec3(0.5f);
    t.updateXform();
    place(*child, {1.f, 0.f, 0.f});
    parent->addChild(std::shared_ptr<IEntity>(child));

    VulkanFrameRecorder recorder(backend, kSide, kSide);
    const auto frame = drawFrame(recorder, {parent}, shifted(-0.5f, 0.f));
    expectImage(recorder, frame,
                {boxAt(0.f, 0.f, 0.125f, kSide, kSide, kRed), boxAt(0.f, 0.5f, 0.125f, kSide, kSide, kGreen)});
}

// Both would show the colour and place of the one recorded last if they shared a block.
TEST_F(VulkanEntityTest, TwoEntitiesOfOneShaderDrawWithTheirOwnMatrixAndColour)
{
    auto left = square(kRed);
    auto right = square(kGreen);
    place(*left, {-0.5f, 0.f, 0.f});
    place(*right, {0.5f, 0.f, 0.f});
    VulkanFrameRecorder recorder(backend, kSide, kSide);
    for (uint64_t slot : {0u, 1u, 0u}) {
        SCOPED_TRACE(slot);
        const auto frame = drawFrame(recorder, {left, right}, clipCorrection(), {0.f, 0.f, 0.f, 0.f}, slot);
        expectImage(recorder, frame,
                    {boxAt(-0.5f, 0.f, 0.25f, kSide, kSide, kRed), boxAt(0.5f, 0.f, 0.25f, kSide, kSide, kGreen)});
    }
}

TEST_F(VulkanEntityTest, OneEntityUnderTwoCamerasWithLeftAndRightViewports)
{
    auto drawn = square(kRed);
    const uint32_t width = 16, height = 8, half = 8;
    VulkanFrameRecorder recorder(backend, width, height);
    VulkanGraphicsPipelineMap* pipelines = nullptr;
    const auto frame = recorder.frame(
        vk::AttachmentLoadOp::eClear, {0.f, 0.f, 0.f, 0.f},
        [&](uint32_t count, vk::RenderPass renderPass, VulkanGraphicsPipelineMap& map) {
            pipelines = &map;
            // One draw item per camera, each prepared, as the frame loop does.
            drawn->ensureResources(count, renderPass, map);
            drawn->ensureResources(count, renderPass, map);
        },
        [&](vk::CommandBuffer cb, uint64_t slot) {
            cb.setViewport(0, vk::Viewport(0.f, 0.f, float(half), float(height), 0.f, 1.f));
            drawn->draw(cb, slot, glm::mat4(1.f), shifted(0.5f, 0.f), ~0u, *pipelines);
            cb.setViewport(0, vk::Viewport(float(half), 0.f, float(half), float(height), 0.f, 1.f));
            drawn->draw(cb, slot, glm::mat4(1.f), shifted(-0.5f, 0.f), ~0u, *pipelines);
        });
    expectImage(recorder, frame,
                {boxAt(0.5f, 0.f, 0.25f, half, height, kRed), boxAt(-0.5f, 0.f, 0.25f, half, height, kRed, half)});
}

// Blocks are added as a frame needs them, in chunks doubling what the slot has, and never made
// again once there: a later frame of the same slot creates no Vulkan object at all.
TEST_F(VulkanEntityTest, RepeatedDrawsInOneFrameGrowTheSlotOnceAndKeepEveryDrawsValues)
{
    auto drawn = square(kGreen, 0.125f);
    const float centres[] = {-0.75f, -0.375f, 0.f, 0.375f, 0.75f};
    VulkanFrameRecorder recorder(backend, kSide, kSide);
    const auto uniformSizes = [] {
        std::vector<VkDeviceSize> sizes;
        for (const CreatedBuffer& b : creations().buffers)
            if (b.usage & VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT)
                sizes.push_back(b.size);
        return sizes;
    };
    const auto fiveDraws = [&](uint64_t slot) {
        VulkanGraphicsPipelineMap* pipelines = nullptr;
        return recorder.frame(
            vk::AttachmentLoadOp::eClear, {0.f, 0.f, 0.f, 0.f},
            [&](uint32_t count, vk::RenderPass renderPass, VulkanGraphicsPipelineMap& map) {
                pipelines = &map;
                drawn->ensureResources(count, renderPass, map);
            },
            [&](vk::CommandBuffer cb, uint64_t s) {
                for (float x : centres)
                    drawn->draw(cb, s, glm::translate(glm::mat4(1.f), glm::vec3(x, 0.f, 0.f)), clipCorrection(), ~0u,
                                *pipelines);
            },
            slot);
    };
    std::vector<Box> boxes;
    for (float x : centres)
        boxes.push_back(boxAt(x, 0.f, 0.125f, kSide, kSide, kGreen));
    const vk::DeviceSize alignment = physicalDevice.getProperties().limits.minUniformBufferOffsetAlignment;
    const vk::DeviceSize stride = (80 + alignment - 1) / alignment * alignment;

    clearCreations();
    expectImage(recorder, fiveDraws(0), boxes);
    // The pipeline's two per-slot buffers, one block per slot, then chunks of 1, 2 and 4 blocks
    // for the second, third and fifth draws.
    EXPECT_EQ(uniformSizes(), (std::vector<VkDeviceSize>{80, 80, stride, stride, stride, 2 * stride, 4 * stride}));

    clearCreations();
    expectImage(recorder, fiveDraws(0), boxes);
    EXPECT_EQ(creations().total(), 0u);

    clearCreations();
    expectImage(recorder, fiveDraws(1), boxes);
    EXPECT_EQ(uniformSizes(), (std::vector<VkDeviceSize>{stride, 2 * stride, 4 * stride}));
}

// Binding 1 is rewritten in the set of the slot being recorded only; a slot last recorded with a
// texture that has since died is rewritten before it is bound.
TEST_F(VulkanEntityTest, TheSetsFollowTheEntitysTextureFromTheNextFrame)
{
    auto red = rgbaTexture(2, 2, [](uint64_t, uint64_t) { return Rgba{255, 0, 0, 255}; });
    const auto blue = rgbaTexture(2, 2, [](uint64_t, uint64_t) { return Rgba{0, 0, 255, 255}; });
    auto drawn = entity(Shader::PureTexture, mesh(fullQuad()), kWhite);
    VulkanFrameRecorder recorder(backend, 4, 4);
    const Box whole{0, 0, 4, 4, kWhite};
    const auto frameWith = [&](const std::shared_ptr<VulkanTexture>& texture, uint64_t slot, glm::vec4 expected) {
        drawn->setTexture(texture);
        Box b = whole;
        b.colour = expected;
        expectImage(recorder, drawFrame(recorder, {drawn}, clipCorrection(), {0.f, 0.f, 0.f, 0.f}, slot), {b});
    };
    {
        SCOPED_TRACE("no texture, slot 0: placeholder");
        frameWith(nullptr, 0, kWhite);
    }
    {
        SCOPED_TRACE("red, slot 1");
        frameWith(red, 1, kRed);
    }
    {
        SCOPED_TRACE("swapped to blue, slot 0");
        frameWith(blue, 0, kBlue);
    }
    red.reset();
    {
        SCOPED_TRACE("blue, slot 1, whose set named the dead red texture");
        frameWith(blue, 1, kBlue);
    }
    {
        SCOPED_TRACE("texture taken away, slot 0");
        frameWith(nullptr, 0, kWhite);
    }
}

// A new pipeline may be given the handle value of a dead one; the entity's entry for the dead one
// is dropped, never used.
TEST_F(VulkanEntityTest, ARenderTargetReplacedWhileTheEntityLivesOn)
{
    auto drawn = square(kRed);
    auto other = square(kGreen);
    place(*other, {0.5f, 0.5f, 0.f});
    VulkanFrameRecorder recorder(backend, kSide, kSide);
    expectImage(recorder, drawFrame(recorder, {drawn}, clipCorrection()), {boxAt(0.f, 0.f, 0.25f, kSide, kSide, kRed)});
    EXPECT_EQ(drawn->attachmentCount(), 1u);

    recorder.replaceTarget();
    EXPECT_EQ(thrownText([&] { drawUnprepared(recorder, {other}, drawn); }),
              "VulkanEntity: not prepared for the pipeline of Shader::PureColor, BlendMode::Off");

    drawn->color = kBlue;
    expectImage(recorder, drawFrame(recorder, {drawn, other}, clipCorrection()),
                {boxAt(0.f, 0.f, 0.25f, kSide, kSide, kBlue), boxAt(0.5f, 0.5f, 0.25f, kSide, kSide, kGreen)});
    EXPECT_EQ(drawn->attachmentCount(), 1u);
}

TEST_F(VulkanEntityTest, OneEntityDrawnIntoTwoTargetsHoldsTwoEntries)
{
    auto drawn = square(kRed);
    VulkanFrameRecorder first(backend, kSide, kSide);
    VulkanFrameRecorder second(backend, kSide, kSide);
    for (VulkanFrameRecorder* recorder : {&first, &second, &first})
        expectImage(*recorder, drawFrame(*recorder, {drawn}, clipCorrection()),
                    {boxAt(0.f, 0.f, 0.25f, kSide, kSide, kRed)});
    EXPECT_EQ(drawn->attachmentCount(), 2u);

    const vk::Pipeline a =
        first.getGraphicsPipelineMap()->getGraphicsPipeline(Shader::PureColor, BlendMode::Off).graphicsPipeline();
    const vk::Pipeline b =
        second.getGraphicsPipelineMap()->getGraphicsPipeline(Shader::PureColor, BlendMode::Off).graphicsPipeline();
    EXPECT_NE(a, b);
    EXPECT_NE(drawn->descriptorSet(a, 0), drawn->descriptorSet(b, 0));
    EXPECT_NE(drawn->descriptorSet(a, 0), drawn->descriptorSet(a, 1));
    EXPECT_EQ(thrownText([&] { drawn->descriptorSet(a, 2); }),
              "VulkanEntity: frame slot 2 is beyond the 2 slots prepared");
}

// A stand-in for another backend's texture, which the Vulkan entity cannot sample.
class ForeignTexture : public ITexture {
public:
    using ITexture::ITexture;
    bool isValid() const override { return true; }
    std::unique_ptr<TextureRef> textureAddress() override { return nullptr; }
    glm::ivec2 size() const override { return {1, 1}; }
    IRenderTarget* renderTargetCPtr() override { return nullptr; }
    void load(MemBuf<const void>) override {}
    void load(Image&&) override {}
    void load(const Image&) override {}
};

TEST_F(VulkanEntityTest, RefusalsWithTheirTexts)
{
    VulkanFrameRecorder recorder(backend, kSide, kSide);
    auto prepared = square(kRed);
    struct Case {
        const char* name;
        std::function<void(VulkanEntity&)> setUp;
        bool prepare; // the entity itself is prepared (the other one always is)
        uint64_t slot;
        std::string error;
        bool refusedBeforeEntry = false;
    };
    const Case cases[] = {
        {"never prepared", [](VulkanEntity&) {}, false, 0,
         "VulkanEntity: not prepared for the pipeline of Shader::PureColor, BlendMode::Off"},
        {"its pipeline never made", [](VulkanEntity& e) { e.blendMode = BlendMode::Normal; }, false, 0,
         "Shader not implemented: Shader::PureColor, BlendMode::Normal"},
        {"its shader never made", [](VulkanEntity& e) { e.setShader(Shader::Text); }, false, 0,
         "VulkanBackend: shader not implemented: Shader::Text"},
        {"a slot beyond the prepared ones", [](VulkanEntity&) {}, true, 2,
         "VulkanEntity: frame slot 2 is beyond the 2 slots prepared"},
        {"a child that is no Vulkan entity",
         [&](VulkanEntity& e) {
             auto plain = std::make_shared<IEntity>(backend);
             plain->name = "plain";
             e.addChild(plain);
         },
         true, 0, "VulkanEntity: a child is not a Vulkan entity: plain"},
        {"a texture that is no Vulkan texture",
         [&](VulkanEntity& e) {
             e.setShader(Shader::PureTexture);
             e.setTexture(std::make_shared<ForeignTexture>(backend));
         },
         true, 0, "VulkanEntity: the texture is not a Vulkan texture", true},
        {"a mesh that is no Vulkan mesh", [&](VulkanEntity& e) { e.setMesh(std::make_shared<IMesh>(backend)); }, true,
         0, "VulkanEntity: the mesh is not a Vulkan mesh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = square(kGreen);
        c.setUp(*refused);
        std::vector<std::shared_ptr<VulkanEntity>> preparedList = {prepared};
        if (c.prepare)
            preparedList.push_back(refused);
        EXPECT_EQ(thrownText([&] { drawUnprepared(recorder, preparedList, refused, c.slot); }), c.error);
        if (c.refusedBeforeEntry) {
            EXPECT_EQ(refused->attachmentCount(), 0u);
        }
    }
    // The recorder and the entities go on drawing after every refusal.
    expectImage(recorder, drawFrame(recorder, {prepared}, clipCorrection()),
                {boxAt(0.f, 0.f, 0.25f, kSide, kSide, kRed)});
}

} // namespace
