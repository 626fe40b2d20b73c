// ctest-labels: vulkan threads
// The fenced command rings on lavapipe: slots in turn, a busy slot waited for, one slot per caller.
#include "render/vulkan/VulkanCommandBuffer.h"
#include "support/VulkanFixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

using namespace Veyr;

namespace {

using VulkanCommandBufferTest = VeyrTest::VulkanFixture;

// With three slots the fourth get() returns to slot 0, so it has to wait on that slot's fence
// before it can hand the same pair out again.
TEST_F(VulkanCommandBufferTest, SlotsComeInTurnAndABusySlotIsWaitedFor)
{
    constexpr size_t n = 3;
    VulkanGraphicsCommandBuffer ring(device, 0, n);
    std::vector<std::tuple<vk::CommandBuffer, vk::Fence>> slots;
    for (size_t i = 0; i < n; ++i)
        slots.push_back(ring.get(device));
    // The set merges equal handles, so its size is 3 only if no two slots share a command buffer.
    EXPECT_EQ(n, std::set<vk::CommandBuffer>({std::get<0>(slots[0]), std::get<0>(slots[1]), std::get<0>(slots[2])})
                     .size());

    // Slot 0's fence now signals only when the held work is released.
    vk::Fence first = std::get<1>(slots[0]);
    // A fence still signalled from its creation would let the fourth get() return at once, and
    // Vulkan wants an unsignalled fence at submission.
    device.resetFences(first);
    {
        VeyrTest::HeldQueue held(device, queue, first);
        // The call has to block, so it needs a thread of its own; a deferred future would report
        // deferred instead of timeout.
        auto again = std::async(std::launch::async, [&] { return ring.get(device); });
        EXPECT_EQ(std::future_status::timeout, again.wait_for(std::chrono::milliseconds(200)));
        held.release();
        EXPECT_EQ(slots[0], again.get());
    }
    // The waiting call moved the ring on by exactly one slot, so the fifth call gives slot 1.
    EXPECT_EQ(slots[1], ring.get(device));
}

TEST_F(VulkanCommandBufferTest, TransferRingSlotsCarryTheirOwnSemaphore)
{
    VulkanTransferCommandBuffer ring(device, 0, 2);
    const auto a = ring.get(device);
    const auto b = ring.get(device);
    EXPECT_NE(std::get<2>(a), std::get<2>(b));
    // Unequal handles alone would still allow one of the two to be null.
    EXPECT_TRUE(std::get<2>(a));
    EXPECT_EQ(a, ring.get(device));
}

TEST_F(VulkanCommandBufferTest, TwoThreadsOnAFreshRingGetDifferentSlots)
{
    // Eight slots for two calls: neither can wrap round, so equal command buffers could only mean
    // that both threads read the same position.
    VulkanGraphicsCommandBuffer ring(device, 0, 8);
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto take = [&] {
        start.wait();
        return std::get<0>(ring.get(device));
    };
    auto first = std::async(std::launch::async, take);
    auto second = std::async(std::launch::async, take);
    go.set_value();
    EXPECT_NE(first.get(), second.get());
}

TEST_F(VulkanCommandBufferTest, MovedPoolIsReleasedOnceAndEmptyPoolsHoldNothing)
{
    VulkanCommandBuffer buffers(device, 0, 2);
    EXPECT_EQ(2u, buffers.createSemaphores(device).size());
    EXPECT_EQ(vk::Result::eNotReady, device.getFenceStatus(buffers.createNonSignaledFences(device)[0].get()));
    EXPECT_EQ(vk::Result::eSuccess, device.getFenceStatus(buffers.createSignaledFences(device)[1].get()));
    // A leak of the target's old pool, or a double free, would be reported by the layer.
    VulkanCommandBuffer target(device, 0, 1);
    target = std::move(buffers);
    EXPECT_EQ(2u, target.size());
    // The emptied source reports no buffers, as does the default-made pool below, which yields no
    // semaphores either.
    EXPECT_EQ(0u, buffers.size());
    VulkanCommandBuffer empty;
    EXPECT_EQ(0u, empty.createSemaphores(device).size());
}

} // namespace
