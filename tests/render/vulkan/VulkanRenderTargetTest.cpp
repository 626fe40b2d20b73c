// ctest-labels: vulkan threads
// Render targets on a borrowed backend over the fixture's device: what each change of state
// rebuilds (seen in the handles before and after), moves, and that replaced objects outlive the
// work already submitted to the queue.
#include "render/vulkan/VulkanRenderTarget.h"
#include "support/VulkanBackendFixture.h"
#include "support/VulkanExtensionPointers.h"
#include "support/VulkanFrameRecorder.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace Veyr;

namespace {

using LoadOp = vk::AttachmentLoadOp;

// Everything a predraw may replace, by handle.
struct Handles {
    vk::RenderPass renderPass;
    std::vector<vk::ImageView> views;
    std::vector<vk::Framebuffer> framebuffers;
    VulkanGraphicsPipelineMap* map = nullptr;
};

class VulkanRenderTargetTest : public VeyrTest::VulkanBackendFixture {
protected:
    // The backend goes before the images its targets were built on, as the images go before
    // the device.
    void TearDown() override
    {
        backend.reset();
        images.clear();
        VulkanBackendFixture::TearDown();
    }

    // n new images of the test, kept until the device goes, in the final layout of the props,
    // where a loading render pass expects them.
    std::vector<vk::Image> newImages(size_t n, uint32_t width = 8, uint32_t height = 8)
    {
        std::vector<vk::Image> out;
        for (size_t i = 0; i < n; ++i) {
            images.push_back(VeyrTest::makeColourImage(physicalDevice, device, width, height));
            out.push_back(images.back().image.get());
        }
        runNow([&](vk::CommandBuffer cb) {
            for (vk::Image image : out)
                cb.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eBottomOfPipe,
                                   {}, {}, {},
                                   vk::ImageMemoryBarrier({}, {}, vk::ImageLayout::eUndefined, props().finalLayout,
                                                          VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image,
                                                          {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}));
        });
        return out;
    }

    static Handles handles(VulkanRenderTarget& target)
    {
        Handles out;
        out.renderPass = target.renderPass();
        for (size_t i = 0; i < target.nImages(); ++i) {
            out.views.push_back(target.imageView(i));
            out.framebuffers.push_back(target.framebuffer(i));
        }
        out.map = target.getGraphicsPipelineMap();
        return out;
    }

    // How many fences `action` injected: each takes the next slot of the backend's graphics
    // ring of 3, so the slot handed out after it tells.
    size_t fencesInjectedBy(const std::function<void()>& action)
    {
        std::vector<vk::Fence> ring;
        for (int i = 0; i < 3; ++i)
            ring.push_back(std::get<1>(backend->graphicsCommandBuffer()));
        action();
        const vk::Fence next = std::get<1>(backend->graphicsCommandBuffer());
        return size_t(std::find(ring.begin(), ring.end(), next) - ring.begin());
    }

    // Begins the target's render pass on framebuffer i over the target's whole extent: the layer
    // checks that the framebuffer covers that area and suits the render pass.
    void drawEmptyFrame(VulkanRenderTarget& target, size_t i)
    {
        runNow([&](vk::CommandBuffer cb) { beginAndEnd(cb, target, i); });
    }
    static void beginAndEnd(vk::CommandBuffer cb, VulkanRenderTarget& target, size_t i)
    {
        const vk::ClearValue clear(vk::ClearColorValue(std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}));
        cb.beginRenderPass(vk::RenderPassBeginInfo(target.renderPass(), target.framebuffer(i),
                                                   vk::Rect2D({0, 0}, target.extent2D()), clear),
                           vk::SubpassContents::eInline);
        cb.endRenderPass();
    }

    static VulkanRenderTarget::Props props()
    {
        VulkanRenderTarget::Props p;
        p.finalLayout = vk::ImageLayout::eTransferSrcOptimal;
        p.format = vk::Format::eR8G8B8A8Unorm;
        p.nImages = 2;
        return p;
    }

    std::vector<VeyrTest::ColourImage> images;
};

TEST_F(VulkanRenderTargetTest, FreshTargetHoldsNothingAndTheFirstPredrawBuildsAllWithoutAFence)
{
    VulkanRenderTarget target(props());
    EXPECT_FALSE(target.renderPass());
    EXPECT_EQ(target.getGraphicsPipelineMap(), nullptr);
    EXPECT_EQ(target.nImages(), 0u);

    const std::vector<vk::Image> list = newImages(2);
    EXPECT_EQ(fencesInjectedBy([&] {
                  target.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eClear, true, &list});
              }),
              0u);
    const Handles h = handles(target);
    EXPECT_TRUE(h.renderPass);
    ASSERT_EQ(h.views.size(), 2u);
    EXPECT_TRUE(h.views[0] && h.views[1] && h.views[0] != h.views[1]);
    EXPECT_TRUE(h.framebuffers[0] && h.framebuffers[1] && h.framebuffers[0] != h.framebuffers[1]);
    ASSERT_NE(h.map, nullptr);
    EXPECT_EQ(h.map->size(), 0u);
    EXPECT_EQ(target.extent2D(), vk::Extent2D(8, 8));
    drawEmptyFrame(target, 0);
    drawEmptyFrame(target, 1);
}

TEST_F(VulkanRenderTargetTest, EachChangeOfStateRebuildsWhatItMakesStale)
{
    struct Case {
        const char* name;
        LoadOp loadOp;
        bool newImages;
        vk::Extent2D extent;
        bool renderPass, views, framebuffers;
    };
    // From CLEAR, 8 x 4, two images.
    const Case cases[] = {
        {"equal state", LoadOp::eClear, false, {8, 4}, false, false, false},
        {"load op", LoadOp::eLoad, false, {8, 4}, true, false, true},
        {"load op and images", LoadOp::eDontCare, true, {8, 4}, true, true, true},
        {"images", LoadOp::eClear, true, {8, 4}, false, true, true},
        {"height", LoadOp::eClear, false, {8, 8}, false, false, true},
        {"width", LoadOp::eClear, false, {4, 4}, false, false, true},
        {"images and extent", LoadOp::eClear, true, {8, 8}, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VulkanRenderTarget target(props());
        const std::vector<vk::Image> first = newImages(2);
        target.predraw(*backend, {vk::Extent2D(8, 4), LoadOp::eClear, true, &first});
        const Handles before = handles(target);

        const std::vector<vk::Image> second = c.newImages ? newImages(2) : first;
        const size_t fences = fencesInjectedBy(
            [&] { target.predraw(*backend, {c.extent, c.loadOp, !c.newImages, &second}); });
        const Handles after = handles(target);

        const bool anything = c.renderPass || c.views || c.framebuffers;
        EXPECT_EQ(fences, anything ? 1u : 0u);
        EXPECT_EQ(after.renderPass != before.renderPass, c.renderPass);
        ASSERT_EQ(after.views.size(), 2u);
        ASSERT_EQ(after.framebuffers.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(after.views[i] != before.views[i], c.views) << i;
            EXPECT_EQ(after.framebuffers[i] != before.framebuffers[i], c.framebuffers) << i;
        }
        EXPECT_EQ(after.map, before.map) << "the pipeline map lives as long as the target";
        EXPECT_EQ(target.extent2D(), c.extent);
        drawEmptyFrame(target, 0);
        drawEmptyFrame(target, 1);

        // The new state is remembered: repeating it rebuilds nothing.
        EXPECT_EQ(fencesInjectedBy([&] { target.predraw(*backend, {c.extent, c.loadOp, true, &second}); }), 0u);
        const Handles again = handles(target);
        EXPECT_EQ(again.renderPass, after.renderPass);
        EXPECT_EQ(again.views, after.views);
        EXPECT_EQ(again.framebuffers, after.framebuffers);
    }
}

TEST_F(VulkanRenderTargetTest, EmptyImageListGivesARenderPassOnly)
{
    VulkanRenderTarget target(props());
    const std::vector<vk::Image> none;
    target.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eClear, true, &none});
    EXPECT_TRUE(target.renderPass());
    EXPECT_EQ(target.nImages(), 0u);
    ASSERT_NE(target.getGraphicsPipelineMap(), nullptr);

    // Images announced later get views and framebuffers on the same render pass.
    const vk::RenderPass renderPass = target.renderPass();
    const std::vector<vk::Image> two = newImages(2);
    target.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eClear, false, &two});
    EXPECT_EQ(target.renderPass(), renderPass);
    EXPECT_EQ(target.nImages(), 2u);
    drawEmptyFrame(target, 1);

    // And an empty list again drops them.
    target.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eClear, false, &none});
    EXPECT_EQ(target.nImages(), 0u);
}

TEST_F(VulkanRenderTargetTest, MovesHandOverEverything)
{
    const std::vector<vk::Image> list = newImages(2);
    VulkanRenderTarget source(props());
    source.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eLoad, true, &list});
    const Handles built = handles(source);

    VulkanRenderTarget moved(std::move(source));
    const Handles got = handles(moved);
    EXPECT_EQ(got.renderPass, built.renderPass);
    EXPECT_EQ(got.views, built.views);
    EXPECT_EQ(got.framebuffers, built.framebuffers);
    EXPECT_EQ(got.map, built.map);
    EXPECT_EQ(moved.extent2D(), vk::Extent2D(8, 8));
    EXPECT_EQ(moved.props().finalLayout, vk::ImageLayout::eTransferSrcOptimal);
    EXPECT_FALSE(source.renderPass());
    EXPECT_EQ(source.nImages(), 0u);
    EXPECT_EQ(source.getGraphicsPipelineMap(), nullptr);

    // The state came along: the same state rebuilds nothing.
    EXPECT_EQ(fencesInjectedBy([&] { moved.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eLoad, true, &list}); }),
              0u);
    EXPECT_EQ(moved.renderPass(), built.renderPass);
    drawEmptyFrame(moved, 1);

    // Assignment over a built target destroys what it held (the layer reports anything left
    // on the device at teardown).
    VulkanRenderTarget other(props());
    const std::vector<vk::Image> otherList = newImages(1);
    other.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eClear, true, &otherList});
    other = std::move(moved);
    EXPECT_EQ(other.renderPass(), built.renderPass);
    EXPECT_EQ(other.nImages(), 2u);
    EXPECT_EQ(other.getGraphicsPipelineMap(), built.map);
    EXPECT_FALSE(moved.renderPass());
    drawEmptyFrame(other, 0);

    // A moved-from target starts over with the full build.
    source.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eLoad, true, &list});
    EXPECT_TRUE(source.renderPass());
    EXPECT_EQ(source.nImages(), 2u);
    EXPECT_NE(source.getGraphicsPipelineMap(), nullptr);
    drawEmptyFrame(source, 0);
}

// Pins replaced objects destroyed while a frame that uses them still runs on the queue: the
// layer reports the destruction of an object in use, and predraw must not return while held.
TEST_F(VulkanRenderTargetTest, ReplacedObjectsOutliveTheWorkSubmittedBefore)
{
    struct Case {
        const char* name;
        LoadOp loadOp;
        bool newImages;
        vk::Extent2D extent;
    };
    const Case cases[] = {
        {"render pass", LoadOp::eLoad, false, {8, 8}},
        {"views", LoadOp::eClear, true, {8, 8}},
        {"framebuffers", LoadOp::eClear, false, {8, 4}},
    };
    vk::UniqueCommandPool pool = device.createCommandPoolUnique(vk::CommandPoolCreateInfo({}, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VulkanRenderTarget target(props());
        const std::vector<vk::Image> first = newImages(2);
        target.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eClear, true, &first});
        const std::vector<vk::Image> second = c.newImages ? newImages(2) : first;

        vk::UniqueFence holdFence = device.createFenceUnique({});
        VeyrTest::HeldQueue held(device, queue, holdFence.get());
        // A frame in the target's objects, queued behind the held work.
        vk::UniqueCommandBuffer frame = std::move(device.allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
        frame->begin(vk::CommandBufferBeginInfo());
        beginAndEnd(frame.get(), target, 0);
        frame->end();
        vk::UniqueFence frameFence = device.createFenceUnique({});
        queue.submit(vk::SubmitInfo({}, {}, frame.get()), frameFence.get());

        std::atomic<bool> returned{false};
        std::thread predraw([&] {
            target.predraw(*backend, {c.extent, c.loadOp, !c.newImages, &second});
            returned = true;
        });
        // The frame cannot have completed: the queue is held.
        EXPECT_EQ(device.getFenceStatus(frameFence.get()), vk::Result::eNotReady);
        EXPECT_FALSE(returned);
        held.release();
        predraw.join();
        EXPECT_TRUE(returned);
        (void)device.waitForFences(frameFence.get(), VK_TRUE, UINT64_MAX);
        drawEmptyFrame(target, 0);
    }
}

} // namespace
