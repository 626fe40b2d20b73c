// ctest-labels: vulkan
// Entity trees deeper than a thread's stack would hold one call per level, on the Vulkan backend:
// a chain of entities is prepared for a frame and drawn whole, on a small stack that a walk
// nesting one call per level overflows in every build type. Each case runs in a fresh process,
// so that a stack overflow names its case and spares the others.
#include "support/EntityChain.h"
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

// The device, the frame and the chain are made on the small stack: lavapipe under the
// validation layer takes about 70 KiB of it, in a sanitized build.
constexpr size_t kStack = 256 * 1024;

class ChainGround : public VeyrTest::DepthGround<VeyrTest::VulkanDrawFixture, DepthCase> {
protected:
    void walk(const DepthCase& c) override
    {
        // Only the leaf has a mesh: a red quad over the whole target, drawn once the walk has
        // come down the whole chain.
        std::shared_ptr<VulkanEntity> leaf = entity(Shader::PureColor, mesh(fullQuad()), {1.f, 0.f, 0.f, 1.f});
        std::shared_ptr<VulkanEntity> root = VeyrTest::chainAbove(leaf, c.depth, [&] {
            auto parent = std::static_pointer_cast<VulkanEntity>(backend->createEntity());
            parent->setShader(Shader::PureColor);
            return parent;
        });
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
    VeyrTest::inFreshProcess([&] { ChainGround().run(c, kStack); });
}

// The preparation makes a uniform buffer and a descriptor pool for every entity of the chain, a
// millisecond each under the validation layer, so it stays at 1,000 levels (a recursive
// preparation overflows the 256 KiB there only in a sanitized build). The draw of a chain whose
// entities are not prepared, the leaf excepted, goes 10,000 levels deep, more than 256 KiB hold
// of a draw that nests a call and a matrix a level in any build.
INSTANTIATE_TEST_SUITE_P(Chains, VulkanEntityDepthTest,
                         ::testing::Values(DepthCase{Walk::PrepareAndDraw, 1000}, DepthCase{Walk::Draw, 10000}),
                         caseName);

} // namespace
