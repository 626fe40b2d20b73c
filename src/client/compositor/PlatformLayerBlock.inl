// The functions of the platform's layer block over its form, written once for both platforms:
// included by the platform's own file after the header that completes LayerBlock with its form
// (LayerBlock::Form) and the clock its compositor reads submit times from (LayerBlock::TimeSource).
#include "client/compositor/LayerBlockLockBodies.h"

#include <type_traits>

namespace Veyr {

static_assert(std::is_base_of_v<LayerBlock::Form, LayerBlock> && sizeof(LayerBlock) == sizeof(LayerBlock::Form),
              "the platform's block is its form, nothing added");
static_assert(std::is_standard_layout_v<LayerBlock> && std::is_trivially_copyable_v<LayerBlock>);

size_t layerBlockSize()
{
    return sizeof(LayerBlock::Form);
}

CompositorLayerEyeRecord& layerEyeRecord(LayerBlock& block, int eye, int buffer)
{
    return block.eyes[eye][buffer];
}

int32_t layerBlockWidth(const LayerBlock& block)
{
    return block.width;
}

int32_t layerBlockHeight(const LayerBlock& block)
{
    return block.height;
}

void initLayerBlockLock(LayerBlock& block)
{
    initLayerBlockLock(static_cast<LayerBlock::Form&>(block));
}

void forceReleaseLayerBlockLock(LayerBlock& block) noexcept
{
    forceReleaseLayerBlockLock(static_cast<LayerBlock::Form&>(block));
}

void forceReleaseLayerBlockLock(LayerBlock& block, LayerBlockHolders& holders) noexcept
{
    forceReleaseLayerBlockLock(static_cast<LayerBlock::Form&>(block), holders);
}

uint8_t loadBufferIndex(const LayerBlock& block)
{
    return loadBufferIndex(static_cast<const LayerBlock::Form&>(block));
}

SubmitClock::time_point SubmitClock::now() noexcept
{
    return time_point(std::chrono::duration_cast<duration>(LayerBlock::TimeSource::now().time_since_epoch()));
}

template class LayerBlockLock<LayerBlock>;

// The form's lock is the block's lock; its publication is the one with the lock's operations
// in view.
void flipLayerBuffer(LayerBlock& block)
{
    flipLayerBuffer(static_cast<LayerBlock::Form&>(block));
}

void flipLayerBuffer(LayerBlock& block, LayerBlockHolders& holders, std::chrono::steady_clock::time_point end,
                     const std::atomic<bool>* closing)
{
    flipLayerBuffer(static_cast<LayerBlock::Form&>(block), holders, end, closing);
}

} // namespace Veyr
