// ctest-labels: vulkan
// The test-side frame recorder that the pixel tests draw with: its frames come back exactly as
// the render pass left the image, prepare and record run where the frame loop runs them, and
// several frames and targets work on one backend.
#include "support/VulkanBackendFixture.h"
#include "support/VulkanExtensionPointers.h"
#include "support/VulkanFrameRecorder.h"

#include <stdexcept>

using namespace Veyr;
using VeyrTest::VulkanFrameRecorder;

namespace {

using LoadOp = vk::AttachmentLoadOp;
using Rgba = std::array<uint8_t, 4>;

// Holds no state of its own: the helpers are static, the backend comes from the fixture, and each
// test builds its own recorder on it.
class VulkanFrameRecorderTest : public VeyrTest::VulkanBackendFixture {
protected:
    // Clears a rectangle inside the render pass, no pipeline needed.
    static VulkanFrameRecorder::Record clearRect(std::array<float, 4> colour, vk::Rect2D rect)
    {
        // Captures by value, because the callable runs later, inside frame(), when the parameters
        // of this function are gone.
        return [=](vk::CommandBuffer cb, uint64_t) {
            cb.clearAttachments(vk::ClearAttachment(vk::ImageAspectFlagBits::eColor, 0,
                                                    vk::ClearValue(vk::ClearColorValue(colour))),
                                vk::ClearRect(rect, 0, 1));
        };
    }

    // Every pixel of the frame is `colour`, or the test says which is not.
    static void expectAll(const VulkanFrameRecorder& recorder, const std::vector<uint8_t>& frame, Rgba colour,
                          vk::Rect2D except = {}, Rgba inside = {})
    {
        // Four bytes a pixel, so a 5 x 3 target gives 60. Checked before the loop, which reads the
        // whole frame through pixel(). A failed ASSERT leaves this helper only; the calling test
        // goes on.
        ASSERT_EQ(frame.size(), size_t(recorder.width()) * recorder.height() * 4);
        for (uint32_t y = 0; y < recorder.height(); ++y)
            for (uint32_t x = 0; x < recorder.width(); ++x) {
                // Half-open on both axes: offset {1, 2} with extent {3, 1} covers x 1 to 3 in row
                // 2. The default rectangle has no extent, so no pixel is inside it and the whole
                // frame must be `colour`.
                const bool in = int32_t(x) >= except.offset.x && x < except.offset.x + except.extent.width &&
                                int32_t(y) >= except.offset.y && y < except.offset.y + except.extent.height;
                ASSERT_EQ(recorder.pixel(frame, x, y), in ? inside : colour) << "at " << x << ", " << y;
            }
    }
};

TEST_F(VulkanFrameRecorderTest, ClearGivesTheColourExactly)
{
    VulkanFrameRecorder recorder(backend, 5, 3);
    // Values that land exactly on a byte: n / 255.
    expectAll(recorder, recorder.frame(LoadOp::eClear, {1.0f, 0.0f, 51.0f / 255.0f, 204.0f / 255.0f}),
              Rgba{255, 0, 51, 204});
    // A second clear on the same recorder replaces all four channels: blue goes from 51 to 0 and
    // alpha from 204 to 255.
    expectAll(recorder, recorder.frame(LoadOp::eClear, {0.0f, 1.0f, 0.0f, 1.0f}), Rgba{0, 255, 0, 255});
}

TEST_F(VulkanFrameRecorderTest, LoadKeepsThePreviousFrameWhereNothingIsDrawn)
{
    VulkanFrameRecorder recorder(backend, 6, 4);
    const vk::Rect2D rect({1, 2}, {3, 1});
    expectAll(recorder, recorder.frame(LoadOp::eClear, {1.0f, 0.0f, 0.0f, 1.0f}, {}, clearRect({0, 0, 1, 1}, rect)),
              Rgba{255, 0, 0, 255}, rect, Rgba{0, 0, 255, 255});
    // The clear colour is ignored under LOAD; the second rectangle lands on the first frame.
    const vk::Rect2D second({0, 0}, {1, 1});
    // The trailing 1 is the slot. The image index after it is left at its default in both calls,
    // so the second frame loads the image the first one drew.
    const auto frame =
        recorder.frame(LoadOp::eLoad, {0.0f, 1.0f, 0.0f, 1.0f}, {}, clearRect({1, 1, 1, 1}, second), 1);
    EXPECT_EQ(recorder.pixel(frame, 0, 0), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(recorder.pixel(frame, 1, 2), (Rgba{0, 0, 255, 255}));
    // The corner neither rectangle touches: it would be green had the second frame cleared instead
    // of loaded.
    EXPECT_EQ(recorder.pixel(frame, 5, 3), (Rgba{255, 0, 0, 255}));
}

TEST_F(VulkanFrameRecorderTest, PrepareSeesTheTargetBeforeRecordRunsWithTheSlot)
{
    // One image and three slots; prepare must be told the same slot count.
    VulkanFrameRecorder recorder(backend, 2, 2, 1, 3);
    // No pipeline map exists until a frame has been recorded.
    EXPECT_EQ(recorder.getGraphicsPipelineMap(), nullptr);
    std::vector<std::string> calls;
    const auto prepare = [&](uint32_t slotCount, vk::RenderPass renderPass, VulkanGraphicsPipelineMap& pipelines) {
        EXPECT_EQ(slotCount, 3u);
        EXPECT_EQ(renderPass, recorder.renderPass());
        EXPECT_EQ(&pipelines, recorder.getGraphicsPipelineMap());
        calls.push_back("prepare");
    };
    const auto record = [&](vk::CommandBuffer, uint64_t slot) { calls.push_back("record " + std::to_string(slot)); };
    // Slot 0 comes round a second time, and prepare runs for every frame, not only for the first
    // use of a slot.
    for (uint64_t slot : {0u, 1u, 2u, 0u})
        recorder.frame(LoadOp::eClear, {0, 0, 0, 1}, prepare, record, slot);
    EXPECT_EQ(calls, (std::vector<std::string>{"prepare", "record 0", "prepare", "record 1", "prepare", "record 2",
                                               "prepare", "record 0"}));
    EXPECT_TRUE(recorder.renderPass());
}

TEST_F(VulkanFrameRecorderTest, SecondImageAndSecondTargetAreSeparate)
{
    VulkanFrameRecorder first(backend, 3, 3, 2);
    VulkanFrameRecorder second(backend, 4, 2);
    // The last two arguments are slot and image: both frames use slot 0 and differ only in the
    // image they clear.
    expectAll(first, first.frame(LoadOp::eClear, {1, 0, 0, 1}, {}, {}, 0, 0), Rgba{255, 0, 0, 255});
    expectAll(first, first.frame(LoadOp::eClear, {0, 1, 0, 1}, {}, {}, 0, 1), Rgba{0, 255, 0, 255});
    expectAll(second, second.frame(LoadOp::eClear, {0, 0, 1, 1}), Rgba{0, 0, 255, 255});
    EXPECT_NE(first.getGraphicsPipelineMap(), second.getGraphicsPipelineMap());
    // Image 0 kept its own pixels.
    expectAll(first, first.frame(LoadOp::eLoad, {0, 0, 0, 0}, {}, {}, 0, 0), Rgba{255, 0, 0, 255});
}

TEST_F(VulkanFrameRecorderTest, ThrowingRecordLeavesTheRecorderUsable)
{
    VulkanFrameRecorder recorder(backend, 2, 2);
    // The exception leaves frame() with its type kept, in the middle of recording.
    EXPECT_THROW(recorder.frame(LoadOp::eClear, {1, 1, 1, 1}, {},
                                [](vk::CommandBuffer, uint64_t) { throw std::runtime_error("drawing failed"); }),
                 std::runtime_error);
    // Uses the same default slot and image as the aborted frame, so it fails if that one left
    // either unusable.
    expectAll(recorder, recorder.frame(LoadOp::eClear, {0, 0, 1, 1}), Rgba{0, 0, 255, 255});
}

TEST_F(VulkanFrameRecorderTest, ReplacedTargetStartsOver)
{
    VulkanFrameRecorder recorder(backend, 2, 2);
    // Creates the render pass and the pipeline map, so that there is something for the replacement
    // to drop.
    recorder.frame(LoadOp::eClear, {1, 0, 0, 1});
    recorder.replaceTarget();
    EXPECT_FALSE(recorder.renderPass());
    EXPECT_EQ(recorder.getGraphicsPipelineMap(), nullptr);
    // The next frame builds both again. It clears, as a new target has no earlier pixels to load.
    expectAll(recorder, recorder.frame(LoadOp::eClear, {0, 1, 0, 1}), Rgba{0, 255, 0, 255});
}

} // namespace
