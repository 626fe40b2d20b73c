// ctest-labels: vulkan
// Entity trees deeper than a thread's stack would hold one call per level, on the Vulkan backend:
// a chain of entities is prepared for a frame and drawn whole. Each case runs in a fresh process,
// so that a stack overflow names its case and spares the others.
#include "support/FreshProcess.h"
#include "support/VulkanDrawFixture.h"

#include <string>

using namespace Veyr;

namespace {

enum class Walk { Draw, Prepare };

struct DepthCase {
    Walk walk;
    int depth;
};

std::string caseName(const ::testing::TestParamInfo<DepthCase>& info)
{
    return std::string(info.param.walk == Walk::Draw ? "Draw" : "Prepare") + "_" + std::to_string(info.param.depth);
}

class VulkanEntityDepthTest : public VeyrTest::VulkanDrawFixture, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(VulkanEntityDepthTest, ChainIsWalkedWhole)
{
    const DepthCase c = GetParam();
    VeyrTest::inFreshProcess(
        [&] {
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
                    // The draw case prepares the leaf alone, the only entity it draws.
                    (c.walk == Walk::Prepare ? root : leaf)->ensureResources(count, renderPass, map);
                },
                [&](vk::CommandBuffer cb, uint64_t slot) {
                    root->draw(cb, slot, glm::mat4(1.f), VeyrTest::clipCorrection(), ~0u, *pipelines);
                });
            EXPECT_TRUE(VeyrTest::pixelNear(recorder.pixel(pixels, 2, 2), {255, 0, 0, 255}));
            leaf.reset();
            root.reset();
        },
        [&] { TearDown(); });
}

// The preparation makes a uniform buffer and a descriptor pool for every entity of the chain:
// 100,000 of them take minutes under the validation layer, so it stays at 10,000.
INSTANTIATE_TEST_SUITE_P(Chains, VulkanEntityDepthTest,
                         ::testing::Values(DepthCase{Walk::Draw, 1000}, DepthCase{Walk::Draw, 10000},
                                           DepthCase{Walk::Draw, 100000}, DepthCase{Walk::Prepare, 1000},
                                           DepthCase{Walk::Prepare, 10000}),
                         caseName);

} // namespace
