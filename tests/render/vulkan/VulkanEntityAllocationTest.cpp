// ctest-labels: vulkan
// Once a tree of entities is prepared for a target, the preparation the frame loop repeats
// before every frame allocates nothing: this binary counts the global operator new calls of the
// thread that prepares. Also: a caller that never prepares again cannot grow an entity without
// end by drawing it.
#include "support/CountingNew.h"
#include "support/Thrown.h"
#include "support/VulkanDrawFixture.h"

using namespace Veyr;

namespace {

class VulkanEntityAllocationTest : public VeyrTest::VulkanDrawFixture {};

TEST_F(VulkanEntityAllocationTest, PreparingPreparedEntitiesAllocatesNothing)
{
    VeyrTest::VulkanFrameRecorder recorder(backend, 8, 8);
    auto texture = rgbaTexture(2, 2, [](uint64_t, uint64_t) { return VeyrTest::Rgba{10, 20, 30, 255}; });
    auto root = entity(Shader::PureColor, mesh(fullQuad()));
    for (int i = 0; i < 16; ++i) {
        auto child = entity(i % 2 ? Shader::PureTexture : Shader::PureColor, mesh(fullQuad()));
        child->setTexture(texture);
        root->addChild(std::shared_ptr<IEntity>(child));
    }
    drawFrame(recorder, {root}, VeyrTest::clipCorrection());

    VulkanGraphicsPipelineMap& pipelines = *recorder.getGraphicsPipelineMap();
    VeyrTest::countingNew = true;
    for (int frame = 0; frame < 50; ++frame)
        root->ensureResources(recorder.slotCount(), recorder.renderPass(), pipelines);
    VeyrTest::countingNew = false;
    EXPECT_EQ(VeyrTest::newCalls.load(), 0u);
}

// Pins: the count of draws in a frame restarts only with the next preparation, so drawing
// frame after frame without it added blocks without bound.
TEST_F(VulkanEntityAllocationTest, DrawsWithoutPreparationAreRefusedBeyondTheFrameLimit)
{
    VeyrTest::VulkanFrameRecorder recorder(backend, 8, 8);
    auto quad = entity(Shader::PureColor, mesh(fullQuad()));
    drawFrame(recorder, {quad}, VeyrTest::clipCorrection());
    VulkanGraphicsPipelineMap& pipelines = *recorder.getGraphicsPipelineMap();
    std::string refusal;
    size_t draws = 0;
    recorder.frame(vk::AttachmentLoadOp::eClear, {0.f, 0.f, 0.f, 0.f}, {}, [&](vk::CommandBuffer cb, uint64_t slot) {
        refusal = VeyrTest::thrownText([&] {
            for (; draws < 5000; ++draws)
                quad->draw(cb, slot, glm::mat4(1.f), VeyrTest::clipCorrection(), ~0u, pipelines);
        });
    });
    // The unprepared frame goes on counting from the one draw of the frame before.
    EXPECT_EQ(draws, 1023u);
    EXPECT_EQ(refusal, "VulkanEntity: drawn more than 1024 times in one frame; it is prepared before every frame");
}

} // namespace
