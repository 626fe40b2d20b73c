// The bodies of LayerBlockLock over the lock of each block form, for the files that instantiate
// it: CompositorLayerSharedMem.cpp for the two forms, the platform's file for its block.
#pragma once

#include "client/compositor/CompositorLayerSharedMem.h"
#include "common/ThrowStream.h"

namespace Veyr {

// The lock operations of each form, LayerBlockLock's own: nothing else takes or releases a lock.
namespace LayerBlockLocking {

// Takes the lock by *end, or within kLayerBlockLockBound when end is null; throws
// LayerBlockLockError when that runs out, or once *closing is set when closing is given. With
// holders, the take is counted in them.
void acquire(CompositorLayerSharedMem& block, LayerBlockHolders* holders,
             const std::chrono::steady_clock::time_point* end, const std::atomic<bool>* closing);
void acquire(CompositorLayerSharedMemMacOS& block, LayerBlockHolders* holders,
             const std::chrono::steady_clock::time_point* end, const std::atomic<bool>* closing);
// Gives back a lock this process holds.
void releaseHeld(CompositorLayerSharedMem& block) noexcept;
void releaseHeld(CompositorLayerSharedMemMacOS& block) noexcept;

// Gives back a lock this process holds, counted in holders when they are given: freed as the
// reconnection frees it when the reconnection left it to this hold.
template <class Form>
void giveBack(Form& block, LayerBlockHolders* holders) noexcept
{
    if (!holders) {
        releaseHeld(block);
        return;
    }
    holders->giveBack([&block] { releaseHeld(block); }, [&block] { forceReleaseLayerBlockLock(block); });
}

template <class Block>
void storeFlippedIndex(Block& block)
{
    const uint8_t old = __atomic_load_n(&block.bufferIndex, __ATOMIC_RELAXED);
    __atomic_store_n(&block.bufferIndex, static_cast<uint8_t>(~old & 1), __ATOMIC_RELEASE);
}

} // namespace LayerBlockLocking

template <class Block>
LayerBlockLock<Block>::LayerBlockLock(Block& block) : block_(&block)
{
    LayerBlockLocking::acquire(block, nullptr, nullptr, nullptr);
}

template <class Block>
LayerBlockLock<Block>::LayerBlockLock(Block& block, LayerBlockHolders& holders, const std::atomic<bool>* closing)
    : block_(&block), holders_(&holders)
{
    LayerBlockLocking::acquire(block, &holders, nullptr, closing);
}

template <class Block>
LayerBlockLock<Block>::LayerBlockLock(Block& block, LayerBlockHolders& holders, Deadline end,
                                      const std::atomic<bool>* closing)
    : block_(&block), holders_(&holders)
{
    LayerBlockLocking::acquire(block, &holders, &end, closing);
}

template <class Block>
void LayerBlockLock<Block>::release() noexcept
{
    if (block_)
        LayerBlockLocking::giveBack(*block_, holders_);
    block_ = nullptr;
}

template <class Block>
void LayerBlockLock<Block>::flipBufferIndex()
{
    if (!block_)
        veyrThrow("Layer block lock not held");
    LayerBlockLocking::storeFlippedIndex(*block_);
}

} // namespace Veyr
