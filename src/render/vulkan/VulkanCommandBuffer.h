// Command pools with their primary command buffers, and the two rings of fenced slots that the
// backend hands out in turn for its graphics and transfer work.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exclusive.h"
#include "common/Exported.h"

#include <vulkan/vulkan.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace Veyr {

using UniqueCommandPool = vk::UniqueHandle<vk::CommandPool, vk::DispatchLoaderStatic>;
using UniqueCommandBuffer = vk::UniqueHandle<vk::CommandBuffer, vk::DispatchLoaderStatic>;
using UniqueFence = vk::UniqueHandle<vk::Fence, vk::DispatchLoaderStatic>;
using UniqueSemaphore = vk::UniqueHandle<vk::Semaphore, vk::DispatchLoaderStatic>;

// One command pool whose buffers may be reset one by one (beginning a used buffer resets it)
// and its primary buffers. Move-only; released without waiting for the device, so its owner
// makes sure no submitted work still uses it.
class VEYR_EXPORT VulkanCommandBuffer {
public:
    VulkanCommandBuffer() = default;
    VulkanCommandBuffer(vk::Device device, uint32_t queueFamilyIndex, size_t count);
    VulkanCommandBuffer(VulkanCommandBuffer&&) noexcept = default;
    VulkanCommandBuffer& operator=(VulkanCommandBuffer&& other) noexcept;
    ~VulkanCommandBuffer();

    // No bounds check: index is below the count.
    vk::CommandBuffer get(size_t index) const { return commandBuffers_[index].get(); }
    size_t size() const { return commandBuffers_.size(); }

    std::vector<UniqueSemaphore> createSemaphores(vk::Device device) const;
    std::vector<UniqueFence> createSignaledFences(vk::Device device) const;
    std::vector<UniqueFence> createNonSignaledFences(vk::Device device) const;

private:
    void release();

    UniqueCommandPool commandPool_;
    std::vector<UniqueCommandBuffer> commandBuffers_;
};

// The shared part of both rings: n slots handed out 0, 1, ..., n - 1, 0, ...; taking a slot
// waits, without limit and under the ring's lock, until that slot's last work has finished.
struct VEYR_EXPORT VulkanCommandRingImpl {
    VulkanCommandRingImpl(vk::Device device, uint32_t queueFamilyIndex, size_t n);
    // The index of the slot handed out now; its fence stays signalled (the user resets it
    // before submitting with it). Throws the binding's error when the wait fails, leaving the
    // index where it was.
    size_t takeSlot(vk::Device device);
    // Waits until every slot's last work has finished; takes no slot.
    void waitForAll(vk::Device device) const;

    size_t slotCount;
    Exclusive<size_t, std::mutex> nextSlot{0};
    VulkanCommandBuffer commandBuffers;
    std::vector<UniqueFence> fences;
};

// Thread-safe get; everything a slot holds is its caller's until the ring comes round again.
class VEYR_EXPORT VulkanGraphicsCommandBuffer {
public:
    VulkanGraphicsCommandBuffer() = default;
    VulkanGraphicsCommandBuffer(vk::Device device, uint32_t queueFamilyIndex, size_t n);

    std::tuple<vk::CommandBuffer, vk::Fence> get(vk::Device device) const;
    // Waits for the work of every slot (nothing on an empty ring): the owner calls it before
    // releasing a ring whose slots may still be in flight.
    void waitForAll(vk::Device device) const;

private:
    std::unique_ptr<VulkanCommandRingImpl> impl_;
};

// The same, each slot with a semaphore for handing its work over to the graphics queue.
class VEYR_EXPORT VulkanTransferCommandBuffer {
public:
    VulkanTransferCommandBuffer() = default;
    VulkanTransferCommandBuffer(vk::Device device, uint32_t queueFamilyIndex, size_t n);

    std::tuple<vk::CommandBuffer, vk::Fence, vk::Semaphore> get(vk::Device device) const;
    void waitForAll(vk::Device device) const;

private:
    struct Impl : VulkanCommandRingImpl {
        Impl(vk::Device device, uint32_t queueFamilyIndex, size_t n);
        // Declared last, so released first.
        std::vector<UniqueSemaphore> semaphores;
    };
    std::unique_ptr<Impl> impl_;
};

} // namespace Veyr
