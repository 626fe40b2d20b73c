// ctest-labels: vulkan
// The Vulkan render pass on render textures: its frame slot, the load op it hands the target, its
// waits with the queue held by a host event; on targets of the test's own a set-up that failed and
// a skipped swap-chain frame; and the frame timing.
#include "support/Thrown.h"
#include "support/VulkanPassFixture.h"

#include <atomic>
#include <limits>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;

namespace {

using VulkanRenderPassTest = VulkanPassFixture;

// Long enough for a draw that does not wait to have finished on any machine; a draw that waits
// correctly passes whatever the delay.
constexpr auto kWouldHaveReturned = std::chrono::milliseconds(300);

size_t warnings(const LogCapture& log)
{
    size_t n = 0;
    for (const auto& line : log.messages())
        n += line.first == LogLevel::Warning;
    return n;
}

TEST_F(VulkanRenderPassTest, OneImageTargetGetsOneSlotOfEachClearsWithoutItemsAndLogsNothingNeedless)
{
    auto t = renderTexture(8, 4);
    auto p = pass(t);
    EXPECT_EQ(0u, p->framesInFlight());

    p->drawWithoutWaiting(LoadAction::Clear);

    EXPECT_EQ(1u, p->framesInFlight());
    EXPECT_EQ(1u, p->imageAvailableSemaphoreCount());
    EXPECT_EQ(1u, p->renderFinishedSemaphoreCount());
    EXPECT_EQ(1u, p->inFlightFenceCount());
    EXPECT_EQ(1u, p->commandBufferCount());
    EXPECT_EQ(0u, p->currentFrame());
    EXPECT_EQ(0u, warnings(*log));
    EXPECT_EQ(0u, log->count("Backend returned needless fence"));
    EXPECT_FALSE(p->getCurrentRefreshRate());
    p->waitAllFences();
    EXPECT_EQ(1u, countAt(LogLevel::Debug, "VulkanBackend: waiting for in-flight fences"));
    EXPECT_EQ(glm::ivec2(8, 4), p->targetState().size);
    EXPECT_FALSE(p->targetState().refreshRate);

    const Pixels pixels = read(*t);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            ASSERT_TRUE(pixelNear(pixels.at(x, y), kWhiteClear, 0)) << "at " << x << ", " << y;
}

TEST_F(VulkanRenderPassTest, PassNeverDrawnWaitsForAndDestroysNothing)
{
    auto t = renderTexture(4, 4);
    auto red = colourQuad({-1.f, -1.f, 1.f, 1.f}, glm::vec4(1.f, 0.f, 0.f, 1.f)); // uploads: before the hold
    vk::UniqueFence heldFence = device.createFenceUnique({});
    HeldQueue held(device, queue, heldFence.get());
    {
        auto p = pass(t);
        p->add(red);
        // Neither may wait for the held queue: there is no frame of this pass on it.
        p->waitAllFences();
        EXPECT_EQ(0u, p->inFlightFenceCount());
    }
    EXPECT_FALSE(t->renderPass()) << "the target was never prepared";
    EXPECT_EQ(0u, countStartingWith("VulkanRenderPass"));
    EXPECT_EQ(0u, countStartingWith("VulkanBackend: waiting"));
}

TEST_F(VulkanRenderPassTest, EntityAddedAfterTheFirstDrawIsPreparedAtTheNext)
{
    auto t = renderTexture(4, 4);
    auto p = pass(t);
    p->drawWithoutWaiting(LoadAction::Clear);

    auto red = colourQuad({-1.f, -1.f, 1.f, 1.f}, glm::vec4(1.f, 0.f, 0.f, 1.f));
    p->add(red);
    EXPECT_EQ(0u, red->attachmentCount());
    p->drawWithoutWaiting(LoadAction::Clear);

    EXPECT_EQ(1u, red->attachmentCount());
    EXPECT_TRUE(pixelNear(read(*t).at(2, 2), Rgba{255, 0, 0, 255}, 0));
}

TEST_F(VulkanRenderPassTest, AnotherLoadActionRebuildsTheTargetsRenderPassWhileTheStoredOpKeepsTheFirst)
{
    auto t = renderTexture(4, 4);
    auto p = pass(t);
    p->drawWithoutWaiting(LoadAction::Clear);
    const vk::RenderPass first = p->renderPass();

    // Loaded: the upper half drawn over what the clear left.
    p->add(colourQuad({-1.f, 0.f, 1.f, 1.f}, glm::vec4(0.f, 0.f, 1.f, 1.f)));
    p->drawWithoutWaiting(LoadAction::Load);

    const vk::RenderPass loading = p->renderPass();
    EXPECT_NE(first, loading);
    EXPECT_EQ(vk::AttachmentLoadOp::eClear, p->targetState().loadOp);
    const Pixels pixels = read(*t);
    EXPECT_TRUE(pixelNear(pixels.at(1, 0), Rgba{0, 0, 255, 255}, 0));
    EXPECT_TRUE(pixelNear(pixels.at(1, 3), kWhiteClear, 0));

    p->drawWithoutWaiting(LoadAction::Discard);
    EXPECT_NE(loading, p->renderPass());
    EXPECT_EQ(vk::AttachmentLoadOp::eClear, p->targetState().loadOp);
}

TEST_F(VulkanRenderPassTest, UnknownLoadActionFailsBeforeAnythingIsDrawn)
{
    auto t = renderTexture(4, 4);
    auto p = pass(t);
    p->add(colourQuad({-1.f, -1.f, 1.f, 1.f}, glm::vec4(1.f, 0.f, 0.f, 1.f)));

    EXPECT_EQ("Rendering error: Unknown load action: LoadAction(3)",
              thrownText([&] { p->drawWithoutWaiting(static_cast<LoadAction>(3)); }));

    EXPECT_FALSE(t->renderPass()) << "the target was never prepared";
    EXPECT_EQ(0u, p->inFlightFenceCount());
    EXPECT_FALSE(pixelNear(read(*t).at(2, 2), Rgba{255, 0, 0, 255}));
}

// A first draw whose set-up failed used to leave the pass marked as set up, without fences.
TEST_F(VulkanRenderPassTest, FirstDrawThatFailsDuringSetUpIsSetUpAgainByTheNext)
{
    auto t = target(4, 4);
    auto p = pass(t);
    p->add(colourQuad({-1.f, -1.f, 1.f, 1.f}, glm::vec4(0.f, 1.f, 0.f, 1.f)));
    t->failPredraws = 1;

    EXPECT_EQ("Rendering error: test: predraw refused", thrownText([&] { p->drawWithoutWaiting(LoadAction::Clear); }));
    EXPECT_EQ(0u, p->inFlightFenceCount());

    p->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(1u, p->inFlightFenceCount());
    EXPECT_EQ(1u, p->commandBufferCount());
    EXPECT_TRUE(pixelNear(read(*t).at(1, 1), Rgba{0, 255, 0, 255}, 0));

    // Whose only draw failed: destroyed without touching what was never made.
    auto failedOnly = pass(t);
    t->failPredraws = 1;
    EXPECT_THROW(failedOnly->drawWithoutWaiting(LoadAction::Clear), std::runtime_error);
    failedOnly.reset();
    EXPECT_EQ(0u, countStartingWith("VulkanRenderPass"));
}

TEST_F(VulkanRenderPassTest, WithTheQueueHeldTheSecondDrawWaitsForTheFirstAndDestructionForRelease)
{
    auto t = renderTexture(4, 4);
    auto p = pass(t);
    p->add(colourQuad({-1.f, -1.f, 1.f, 1.f}, glm::vec4(1.f, 0.f, 0.f, 1.f)));
    p->drawWithoutWaiting(LoadAction::Clear); // everything made before the queue is held

    vk::UniqueFence heldFence = device.createFenceUnique({});
    auto held = std::make_unique<HeldQueue>(device, queue, heldFence.get());
    p->drawWithoutWaiting(LoadAction::Clear); // submitted behind the held work; returns at once

    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        p->drawWithoutWaiting(LoadAction::Clear);
        secondDone = true;
    });
    std::this_thread::sleep_for(kWouldHaveReturned);
    EXPECT_FALSE(secondDone) << "the one slot's frame is still held";
    held->release();
    second.join();
    held.reset();

    heldFence = device.createFenceUnique({});
    held = std::make_unique<HeldQueue>(device, queue, heldFence.get());
    p->drawWithoutWaiting(LoadAction::Clear);
    std::atomic<bool> destroyed{false};
    std::thread destroy([&] {
        p.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(kWouldHaveReturned);
    EXPECT_FALSE(destroyed) << "a frame of the pass is still held";
    held->release();
    destroy.join();
    held.reset();
    EXPECT_EQ(0u, countStartingWith("VulkanRenderPass"));
}

TEST_F(VulkanRenderPassTest, TimingOfARenderTextureIsRunAtOnceWithIntervalZero)
{
    auto t = renderTexture(4, 4);
    auto p = pass(t);

    const VSyncTimingInfo timing = p->draw(LoadAction::Clear);
    EXPECT_EQ(std::chrono::microseconds(0), timing.frameInterval);
    IRenderPass::Waiter waiter = p->drawAndFence(LoadAction::Clear);
    ASSERT_TRUE(waiter);
    EXPECT_EQ(std::chrono::microseconds(0), waiter().frameInterval);
    EXPECT_EQ(0u, countStartingWith("No vsync available"));
    EXPECT_EQ(0u, log->count("Backend returned needless fence"));
}

TEST(VulkanFrameInterval, SinglePrecisionIntervalOfCommonRates)
{
    const struct {
        float hertz;
        int64_t micros;
    } cases[] = {{70.f, 14285}, {90.f, 11111}, {60.f, 16666}};
    for (const auto& c : cases)
        EXPECT_EQ(c.micros, Vulkan::frameInterval(c.hertz).count()) << c.hertz << " Hz";
}

// 0 is what a window without a known rate reports; dividing by it used to reach the interval.
TEST(VulkanFrameInterval, OnlyAPositiveFiniteRateIsKnown)
{
    const struct {
        float hertz;
        bool known;
    } cases[] = {{60.f, true},
                 {0.5f, true},
                 {0.f, false},
                 {-60.f, false},
                 {1e-30f, false},
                 {std::numeric_limits<float>::quiet_NaN(), false},
                 {std::numeric_limits<float>::infinity(), false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.known, Vulkan::isKnownRefreshRate(c.hertz)) << c.hertz << " Hz";
}

TEST(VulkanClipSpaceCorrection, NegatesYAndMapsDepthOntoZeroToW)
{
    const glm::mat4 m = Vulkan::clipSpaceCorrection();
    EXPECT_EQ(glm::vec4(0.5f, -0.25f, 0.f, 2.f), m * glm::vec4(0.5f, 0.25f, -2.f, 2.f));
    EXPECT_EQ(glm::vec4(0.f, 0.f, 2.f, 2.f), m * glm::vec4(0.f, 0.f, 2.f, 2.f));
}

TEST(VulkanLoadActionLog, WritesTheNamesAndTheNumberOfAnUnknownAction)
{
    LogCapture capture;
    Log(LogLevel::Debug) << LoadAction::Discard << " " << LoadAction::Clear << " " << LoadAction::Load << " "
                         << static_cast<LoadAction>(3);
    EXPECT_EQ(1u, capture.count("LoadAction::Discard LoadAction::Clear LoadAction::Load LoadAction(3)"));
}

// A presenting target whose every acquisition answers suboptimal: it signals the semaphore it is
// given, as a swap chain's acquisition does, from an empty batch on the queue. Three images.
class SuboptimalSwapchain : public IRenderTarget, public IVulkanRenderTarget, public IVulkanSwapchainTarget {
public:
    SuboptimalSwapchain(std::shared_ptr<VulkanBackend> backend)
        : IRenderTarget(backend, glm::ivec2(4, 4), false), vulkan_(std::move(backend)),
          target_(VulkanRenderTarget::Props{vk::ImageLayout::eShaderReadOnlyOptimal, vk::Format::eR8G8B8A8Unorm, 3})
    {
        for (int i = 0; i < 3; ++i) {
            colours_.push_back(makeColourImage(vulkan_->physicalDevice(), vulkan_->device(), 4, 4));
            images_.push_back(colours_.back().image.get());
        }
    }
    std::unique_ptr<IRenderPass> createRenderPassImpl() override
    {
        return std::make_unique<VulkanRenderPass>(
            shared_from_this(),
            VulkanRenderPass::Props{true, vk::ImageLayout::eShaderReadOnlyOptimal, vk::Format::eR8G8B8A8Unorm});
    }
    void predraw(State state) override
    {
        handed.push_back(state);
        target_.predraw(*vulkan_, VulkanRenderTarget::State{vk::Extent2D(4, 4), state.loadOp, true, &images_});
    }
    vk::RenderPass renderPass() const override { return target_.renderPass(); }
    vk::Format format() const override { return vk::Format::eR8G8B8A8Unorm; }
    vk::Extent2D extent2D() const override { return target_.extent2D(); }
    uint64_t nImages() const override { return images_.size(); }
    vk::ResultValue<uint32_t> nextImageIndex(vk::Semaphore imageAvailable) const override
    {
        vulkan_->graphicsQueue().submit(vk::SubmitInfo({}, {}, {}, imageAvailable));
        return vk::ResultValue<uint32_t>(vk::Result::eSuboptimalKHR, 1);
    }
    vk::Framebuffer framebuffer(uint64_t index) const override { return target_.framebuffer(index); }
    VulkanGraphicsPipelineMap* getGraphicsPipelineMap() override { return target_.getGraphicsPipelineMap(); }
    vk::SwapchainKHR swapchain() const override { return {}; }

    std::vector<State> handed;

private:
    std::shared_ptr<VulkanBackend> vulkan_;
    std::vector<ColourImage> colours_;
    std::vector<vk::Image> images_;
    VulkanRenderTarget target_;
};

// A suboptimal acquisition used to leave the slot's semaphore signalled for the next one.
TEST_F(VulkanRenderPassTest, SuboptimalAcquisitionSkipsTheFrameAndLeavesTheSemaphoreFreeForTheNext)
{
    auto t = std::make_shared<SuboptimalSwapchain>(backend);
    auto p = pass(t);

    p->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(2u, p->framesInFlight());
    EXPECT_EQ(3u, p->imageAvailableSemaphoreCount());
    EXPECT_EQ(2u, p->renderFinishedSemaphoreCount());
    EXPECT_EQ(2u, p->inFlightFenceCount());
    EXPECT_EQ(0u, p->currentFrame());
    EXPECT_FALSE(p->targetState().valid);
    EXPECT_EQ(1u, countAt(LogLevel::Debug, "VulkanBackend: surface suboptimal"));

    // The same slot acquires again with its semaphore: the layer reports a second signal of a
    // semaphore whose first is still pending.
    p->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(0u, p->currentFrame());
    ASSERT_EQ(2u, t->handed.size());
    EXPECT_TRUE(t->handed[0].valid);
    EXPECT_FALSE(t->handed[1].valid);
    EXPECT_EQ(1u, countAt(LogLevel::Warning,
                          "VulkanRenderPass: consider setting `maxFramesInFlight` to the length of the swapchain"));

    // A presenting pass without a refresh rate (no window here) cannot time its frames.
    EXPECT_EQ("Rendering error: VulkanBackend: failed to get refresh rate from the window system",
              thrownText([&] { p->drawAndFence(LoadAction::Clear); }));
    EXPECT_FALSE(p->getCurrentRefreshRate());
}

// A target whose image count changes between draws, as a swap chain rebuilt with more images
// does: it reports `count` images and hands out the last index, while every index draws into its
// one real image.
class RecountedTarget : public CopyableTarget {
public:
    using CopyableTarget::CopyableTarget;
    uint64_t nImages() const override { return count; }
    vk::ResultValue<uint32_t> nextImageIndex(vk::Semaphore) const override
    {
        return vk::ResultValue<uint32_t>(vk::Result::eSuccess, uint32_t(count - 1));
    }
    vk::Framebuffer framebuffer(uint64_t) const override { return CopyableTarget::framebuffer(0); }

    uint64_t count = 1;
};

// The per-image fences kept the first draw's count, and an index past it failed the draw.
TEST_F(VulkanRenderPassTest, ImagesInFlightFollowTheTargetsImageCountAfterTheFirstDraw)
{
    auto t = std::make_shared<RecountedTarget>(backend, 4, 4);
    t->setClearColor(glm::vec4(0.f, 1.f, 0.f, 1.f));
    auto p = pass(t);
    p->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(1u, p->framesInFlight());

    t->count = 3;
    t->setClearColor(glm::vec4(0.f, 0.f, 1.f, 1.f));
    EXPECT_EQ("<no exception>", thrownText([&] { p->drawWithoutWaiting(LoadAction::Clear); }));
    // Image 2 again: its entry now names the slot's fence, which the draw waits for.
    EXPECT_EQ("<no exception>", thrownText([&] { p->drawWithoutWaiting(LoadAction::Clear); }));
    EXPECT_EQ(1u, p->framesInFlight());

    t->count = 1;
    EXPECT_EQ("<no exception>", thrownText([&] { p->drawWithoutWaiting(LoadAction::Clear); }));
    EXPECT_EQ((Rgba{0, 0, 255, 255}), read(*t).at(2, 2));
}

} // namespace
