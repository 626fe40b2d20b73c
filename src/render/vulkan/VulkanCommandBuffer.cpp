// Command pools and the fenced rings built on them.
#include "render/vulkan/VulkanCommandBuffer.h"

namespace Veyr {

namespace {

// Owns command pools with their buffers and builds on them rings of slots that are reused in turn.
// A slot is one index into parallel lists of command buffers, fences and, for transfers,
// semaphores. The get methods call takeSlot, which waits on the slot's fence and advances the
// shared index, and then return plain handles that the ring still owns. The caller resets the
// fence and submits with it, which is what makes the next round wait for that work.
std::vector<UniqueFence> createFences(vk::Device device, size_t count, bool signalled)
{
    const vk::FenceCreateInfo info(signalled ? vk::FenceCreateFlagBits::eSignaled : vk::FenceCreateFlags());
    std::vector<UniqueFence> fences;
    fences.reserve(count);
    for (size_t i = 0; i < count; ++i)
        fences.push_back(device.createFenceUnique(info));
    return fences;
}

} // namespace

// The pool is created first because the buffers are allocated from it. If the allocation throws,
// the pool is already a complete member and is destroyed.
VulkanCommandBuffer::VulkanCommandBuffer(vk::Device device, uint32_t queueFamilyIndex, size_t count)
    : commandPool_(device.createCommandPoolUnique(
          vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, queueFamilyIndex)))
{
    commandBuffers_ = device.allocateCommandBuffersUnique(
        vk::CommandBufferAllocateInfo(commandPool_.get(), vk::CommandBufferLevel::ePrimary, uint32_t(count)));
}

// Releasing first keeps the old buffers from outliving their pool: moving member by member would
// replace the pool while they still belonged to it.
VulkanCommandBuffer& VulkanCommandBuffer::operator=(VulkanCommandBuffer&& other) noexcept
{
    if (this != &other) {
        release();
        commandPool_ = std::move(other.commandPool_);
        commandBuffers_ = std::move(other.commandBuffers_);
    }
    return *this;
}

VulkanCommandBuffer::~VulkanCommandBuffer() { release(); }

// The buffers go back to their pool before the pool itself goes.
void VulkanCommandBuffer::release()
{
    commandBuffers_.clear();
    commandPool_.reset();
}

std::vector<UniqueSemaphore> VulkanCommandBuffer::createSemaphores(vk::Device device) const
{
    std::vector<UniqueSemaphore> semaphores;
    semaphores.reserve(commandBuffers_.size());
    for (size_t i = 0; i < commandBuffers_.size(); ++i)
        semaphores.push_back(device.createSemaphoreUnique(vk::SemaphoreCreateInfo()));
    return semaphores;
}

// Signalled from the start so that the first wait on a slot returns at once; otherwise it would
// wait for work that was never submitted.
std::vector<UniqueFence> VulkanCommandBuffer::createSignaledFences(vk::Device device) const
{
    return createFences(device, commandBuffers_.size(), true);
}

std::vector<UniqueFence> VulkanCommandBuffer::createNonSignaledFences(vk::Device device) const
{
    return createFences(device, commandBuffers_.size(), false);
}

// The fence count comes from commandBuffers, so that member has to stay declared before fences.
VulkanCommandRingImpl::VulkanCommandRingImpl(vk::Device device, uint32_t queueFamilyIndex, size_t n)
    : slotCount(n), commandBuffers(device, queueFamilyIndex, n), fences(commandBuffers.createSignaledFences(device))
{
}

// With three slots and a stored index of 2, this waits on fence 2, stores (2 + 1) % 3 = 0 and
// returns 2. The ring needs at least one slot.
size_t VulkanCommandRingImpl::takeSlot(vk::Device device)
{
    auto next = nextSlot.lock();
    const size_t slot = *next;
    // Waiting under the lock keeps two callers from ever holding one slot: a caller behind a
    // busy slot holds up the later callers of this ring until that slot's work is done.
    const vk::Result waited = device.waitForFences(fences[slot].get(), VK_TRUE, UINT64_MAX);
    (void)waited; // success or time-out; any other result has thrown and left the index
    *next = (slot + 1) % slotCount;
    return slot;
}

// Takes no lock, as it only reads the fence handles. A fence that was reset but never submitted
// would keep it waiting forever.
void VulkanCommandRingImpl::waitForAll(vk::Device device) const
{
    std::vector<vk::Fence> all;
    all.reserve(fences.size());
    for (const auto& fence : fences)
        all.push_back(fence.get());
    // Vulkan does not accept a wait on zero fences.
    if (!all.empty())
        (void)device.waitForFences(all, VK_TRUE, UINT64_MAX);
}

VulkanGraphicsCommandBuffer::VulkanGraphicsCommandBuffer(vk::Device device, uint32_t queueFamilyIndex, size_t n)
    : impl_(std::make_unique<VulkanCommandRingImpl>(device, queueFamilyIndex, n))
{
}

// Needs a ring built with a device: unlike waitForAll, it uses impl_ without a check.
std::tuple<vk::CommandBuffer, vk::Fence> VulkanGraphicsCommandBuffer::get(vk::Device device) const
{
    const size_t slot = impl_->takeSlot(device);
    return {impl_->commandBuffers.get(slot), impl_->fences[slot].get()};
}

// A default-constructed or moved-from ring has no impl_ and returns at once.
void VulkanGraphicsCommandBuffer::waitForAll(vk::Device device) const
{
    if (impl_)
        impl_->waitForAll(device);
}

VulkanTransferCommandBuffer::Impl::Impl(vk::Device device, uint32_t queueFamilyIndex, size_t n)
    : VulkanCommandRingImpl(device, queueFamilyIndex, n), semaphores(commandBuffers.createSemaphores(device))
{
}

VulkanTransferCommandBuffer::VulkanTransferCommandBuffer(vk::Device device, uint32_t queueFamilyIndex, size_t n)
    : impl_(std::make_unique<Impl>(device, queueFamilyIndex, n))
{
}

// The fence wait says nothing about the semaphore: its last signal must also have been waited on
// before the slot's new work signals it again.
std::tuple<vk::CommandBuffer, vk::Fence, vk::Semaphore> VulkanTransferCommandBuffer::get(vk::Device device) const
{
    const size_t slot = impl_->takeSlot(device);
    return {impl_->commandBuffers.get(slot), impl_->fences[slot].get(), impl_->semaphores[slot].get()};
}

// Covers the transfer submissions only, not the graphics work that waits on their semaphores.
void VulkanTransferCommandBuffer::waitForAll(vk::Device device) const
{
    if (impl_)
        impl_->waitForAll(device);
}

} // namespace Veyr
