// The bodies of LayerBlockLock over the lock of each block form, for the files that instantiate
// it: CompositorLayerSharedMem.cpp for the two forms, the platform's file for its block.
#pragma once

#include "client/compositor/CompositorLayerSharedMem.h"
#include "common/ThrowStream.h"

namespace Veyr {

// The lock operations of each form, LayerBlockLock's own: nothing else takes or releases a lock.
namespace LayerBlockLocking {

// Takes the lock within kLayerBlockLockBound; throws LayerBlockLockError when that runs out.
void acquire(CompositorLayerSharedMem& block);
void acquire(CompositorLayerSharedMemMacOS& block);
// Gives back a lock this process holds.
void releaseHeld(CompositorLayerSharedMem& block) noexcept;
void releaseHeld(CompositorLayerSharedMemMacOS& block) noexcept;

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
    LayerBlockLocking::acquire(block);
}

template <class Block>
void LayerBlockLock<Block>::release() noexcept
{
    if (block_)
        LayerBlockLocking::releaseHeld(*block_);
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
