// ctest-labels: vulkan slow
// A pass released while its frame is held past the 2.5 s limit: it reports the late frame and
// goes on waiting, so the fence, semaphores and command buffer the frame uses outlive it.
#include "support/Eventually.h"
#include "support/VulkanPassFixture.h"

#include <atomic>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;

namespace {

using VulkanRenderPassReleaseWaitTest = VulkanPassFixture;

const char* const kLate = "VulkanRenderPass: frames in flight still running after 2.5 s, still waiting";

// The release used to give up after 2.5 s and destroy objects of the still pending frame.
TEST_F(VulkanRenderPassReleaseWaitTest, FrameHeldPastTheLimitIsReportedAndStillWaitedFor)
{
    auto t = renderTexture(4, 4);
    auto p = pass(t);
    p->add(colourQuad({-1.f, -1.f, 1.f, 1.f}, glm::vec4(1.f, 0.f, 0.f, 1.f)));
    p->drawWithoutWaiting(LoadAction::Clear);

    vk::UniqueFence heldFence = device.createFenceUnique({});
    auto held = std::make_unique<HeldQueue>(device, queue, heldFence.get());
    p->drawWithoutWaiting(LoadAction::Clear);

    std::atomic<bool> destroyed{false};
    std::thread destroy([&] {
        p.reset();
        destroyed = true;
    });
    const bool reported = eventually([&] { return countAt(LogLevel::Error, kLate) > 0; });
    EXPECT_TRUE(reported);
    EXPECT_FALSE(destroyed) << "the held frame is not finished";
    held->release();
    destroy.join();
    held.reset();
    EXPECT_EQ(1u, countAt(LogLevel::Error, kLate));
}

} // namespace
