// ctest-labels: vulkan
// Steps of the backend's ring work made to fail after a slot's fence was reset (a failed end or
// submit): the fence is signalled again, so the next user of the slot and the borrowed backend's
// destructor do not wait for ever; and the acquiring half of a texture hand-over raises a failed
// end and submits nothing.
#include "support/VulkanExtensionPointers.h"
#include "support/VulkanFailingCalls.h"

#include "render/Texture.h"
#include "render/image/Image.h"
#include "render/vulkan/VulkanTexture.h"
#include "render/vulkan/VulkanTransitions.h"
#include "support/Thrown.h"
#include "support/VulkanBackendFixture.h"

#include <functional>
#include <string>

using namespace Veyr;
using VeyrTest::FailingCall;
using VeyrTest::thrownText;

namespace {

constexpr uint64_t kTwoSeconds = 2'000'000'000;

class VulkanFailedSubmissionTest : public VeyrTest::VulkanBackendFixture {
protected:
    void SetUp() override
    {
        VulkanBackendFixture::SetUp();
        VeyrTest::clearFailingCalls();
    }
    void TearDown() override
    {
        VeyrTest::clearFailingCalls();
        VulkanBackendFixture::TearDown();
    }

    static Image rgba(uint64_t width, uint64_t height)
    {
        Image out;
        out.allocate(ImageFormat::RGBA32, {width, height}, 1, 1);
        for (uint64_t i = 0; i < out.bytesPerLayer(0); ++i)
            out.getData(0, 0)[i] = uint8_t(i * 7);
        return out;
    }

    // Whether every fence reset since the last clear signals within two seconds. One that does
    // not is signalled here, so that a failing run still ends.
    ::testing::AssertionResult resetFencesSignal()
    {
        const std::vector<VkFence> reset = VeyrTest::failingCalls().resetFences;
        if (reset.empty())
            return ::testing::AssertionFailure() << "no fence was reset";
        for (VkFence fence : reset) {
            const vk::Result waited = device.waitForFences(vk::Fence(fence), VK_TRUE, kTwoSeconds);
            if (waited != vk::Result::eSuccess) {
                queue.submit(vk::SubmitInfo(), vk::Fence(fence));
                return ::testing::AssertionFailure() << "a reset fence stayed unsignalled";
            }
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(VulkanFailedSubmissionTest, AFenceResetBeforeAFailedStepIsSignalledAgainAndTheRingGoesOn)
{
    auto texture = std::static_pointer_cast<VulkanTexture>(backend->createTexture());
    const Image image = rgba(8, 8);
    texture->load(image);
    struct Case {
        const char* name;
        FailingCall call;
        std::function<void()> work;
        const char* thrown;
    };
    const Case cases[] = {
        {"texture upload, end fails", FailingCall::EndCommandBuffer, [&] { texture->load(image); },
         "Unable to load texture: VulkanBackend: vk::CommandBuffer::end"},
        {"texture upload, submit fails", FailingCall::QueueSubmit, [&] { texture->load(image); },
         "Unable to load texture: VulkanBackend: vk::Queue::submit"},
        {"GPU fence, submit fails", FailingCall::QueueSubmit, [&] { backend->injectGpuFence(); }, "vk::Queue::submit"},
        {"mesh upload, submit fails", FailingCall::QueueSubmit,
         [&] { backend->createMeshFromVertices(std::vector<Vertex>(3), {0, 1, 2}); }, "vk::Queue::submit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VeyrTest::clearFailingCalls();
        VeyrTest::failNext(c.call);
        const std::string thrown = thrownText(c.work);
        EXPECT_EQ(thrown.rfind(c.thrown, 0), 0u) << thrown;
        EXPECT_TRUE(resetFencesSignal());
        // Every slot of both rings comes round again without waiting for ever.
        for (int i = 0; i < 4; ++i) {
            texture->load(image);
            backend->injectGpuFence()->wait();
        }
    }
}

// The borrowed backend's destructor waits for every ring slot: a slot left unsignalled by
// a failed fence kept it waiting for ever.
TEST_F(VulkanFailedSubmissionTest, ABorrowedBackendGoesAfterAFailedFence)
{
    VeyrTest::failNext(FailingCall::QueueSubmit);
    EXPECT_EQ(thrownText([&] { backend->injectGpuFence(); }).rfind("vk::Queue::submit", 0), 0u);
    EXPECT_TRUE(resetFencesSignal());
    backend.reset();
}

TEST_F(VulkanFailedSubmissionTest, AFailedEndOfTheAcquireIsRaisedAndNothingIsSubmitted)
{
    auto texture = std::static_pointer_cast<VulkanTexture>(backend->createTexture());
    texture->load(rgba(4, 4));
    const vk::UniqueSemaphore semaphore = device.createSemaphoreUnique({});
    const vk::UniqueFence fence = device.createFenceUnique({});
    const vk::CommandBuffer commandBuffer = std::get<0>(backend->graphicsCommandBuffer());
    const uint32_t family = context.graphicsQueueFamily;

    // The transfer half's signal, which the acquire would wait for.
    queue.submit(vk::SubmitInfo({}, {}, {}, semaphore.get()));
    VeyrTest::clearFailingCalls();
    VeyrTest::failNext(FailingCall::EndCommandBuffer);
    EXPECT_EQ(thrownText([&] {
                  Vulkan::acquireTextureDataOwnership(family, family, queue, commandBuffer, fence.get(),
                                                      texture->textureImage(), vk::Format::eR8G8B8A8Unorm, 1,
                                                      semaphore.get(), vk::PipelineStageFlagBits::eTransfer);
              }),
              "vk::CommandBuffer::end: ErrorOutOfDeviceMemory");
    EXPECT_EQ(VeyrTest::failingCalls().submissions, 0u);
    queue.waitIdle();
}

} // namespace
