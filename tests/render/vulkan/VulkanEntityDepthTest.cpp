// ctest-labels: vulkan
// Entity trees deeper than a thread's stack would hold one call per level, on the Vulkan backend:
// a chain of entities is prepared for a frame and drawn whole. Each case runs in a fresh process,
// so that a stack overflow names its case and spares the others.
#include "support/FreshProcess.h"
#include "support/VulkanDrawFixture.h"

#include <string>

using namespace Veyr;

namespace {

enum class Walk { PrepareAndDraw, Draw };

struct DepthCase {
    Walk walk;
    int depth;
};

std::string caseName(const ::testing::TestParamInfo<DepthCase>& info)
{
    return std::string(info.param.walk == Walk::Draw ? "Draw" : "PrepareAndDraw") + "_" +
           std::to_string(info.param.depth);
}

// The application's device and the borrowed backend, made in the fresh process alone: the
// process that starts it needs none.
class DepthGround : public VeyrTest::VulkanDrawFixture {
public:
    void TestBody() override {}

    void run(const DepthCase& c)
    {
        SetUp();
        if (!HasFatalFailure())
            drawChain(c);
        TearDown();
    }

private:
    void drawChain(const DepthCase& c)
    {
        // Only the leaf has a mesh: a red quad over the whole target, drawn once the walk has
        // come down the whole chain. Built from the leaf up, so that no addChild walks a long
        // line of ancestors.
        std::shared_ptr<VulkanEntity> leaf = entity(Shader::PureColor, mesh(fullQuad()), {1.f, 0.f, 0.f, 1.f});
        std::shared_ptr<VulkanEntity> root = leaf;
        for (int i = 1; i < c.depth; ++i) {
            auto parent = std::static_pointer_cast<VulkanEntity>(backend->createEntity());
            parent->setShader(Shader::PureColor);
            parent->addChild(std::shared_ptr<IEntity>(root));
            root = std::move(parent);
        }
        VeyrTest::VulkanFrameRecorder recorder(backend, 4, 4, 1, 1);
        VulkanGraphicsPipelineMap* pipelines = nullptr;
        const std::vector<uint8_t> pixels = recorder.frame(
            vk::AttachmentLoadOp::eClear, {0.f, 0.f, 0.f, 0.f},
            [&](uint32_t count, vk::RenderPass renderPass, VulkanGraphicsPipelineMap& map) {
                pipelines = &map;
                // The draw alone prepares the leaf alone, the only entity it draws.
                (c.walk == Walk::PrepareAndDraw ? root : leaf)->ensureResources(count, renderPass, map);
            },
            [&](vk::CommandBuffer cb, uint64_t slot) {
                root->draw(cb, slot, glm::mat4(1.f), VeyrTest::clipCorrection(), ~0u, *pipelines);
            });
        EXPECT_TRUE(VeyrTest::pixelNear(recorder.pixel(pixels, 2, 2), {255, 0, 0, 255}));
    }
};

class VulkanEntityDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(VulkanEntityDepthTest, ChainIsWalkedWhole)
{
    const DepthCase c = GetParam();
    VeyrTest::inFreshProcess([&] { DepthGround().run(c); });
}

// The preparation makes a uniform buffer and a descriptor pool for every entity of the chain:
// 10,000 of them take seconds under the validation layer, so it stays at 1,000. A chain of
// 100,000 takes several seconds to make and draw under AddressSanitizer; the backend-neutral
// walks are taken that deep (EntityDepthTest).
INSTANTIATE_TEST_SUITE_P(Chains, VulkanEntityDepthTest,
                         ::testing::Values(DepthCase{Walk::PrepareAndDraw, 1000}, DepthCase{Walk::Draw, 10000}),
                         caseName);

} // namespace
