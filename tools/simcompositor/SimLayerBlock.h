// What the simulated compositor keeps per layer in the system: the layer's shared-memory block
// (made by the compositor, or the client's own, opened by name) and its frame-sync semaphore.
#pragma once

#include "SimBlockLayout.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace VeyrSim::Compositor {

// One mapped block. A block the compositor created is removed from the system when its layer
// goes (removeName) or at the latest with its last owner; a client's block is only unmapped. lock and unlock may be called from any thread,
// unlock only by the thread that locked. The factories throw std::runtime_error.
class LayerBlock {
public:
    // A new zero-filled region, mode 0600. In the Linux form its normal process-shared mutex is
    // initialised when the region has room for it (an undersized block on purpose may not); in
    // the macOS form the zero word is a free lock already.
    static std::shared_ptr<LayerBlock> create(const std::string& name, size_t size, BlockForm form = BlockForm::Linux);
    // The region the client offered; refused when missing or smaller than the form's layout.
    static std::shared_ptr<LayerBlock> open(const std::string& name, BlockForm form = BlockForm::Linux);

    ~LayerBlock();
    LayerBlock(const LayerBlock&) = delete;
    LayerBlock& operator=(const LayerBlock&) = delete;

    const std::string& name() const { return name_; }
    size_t size() const { return size_; }
    BlockForm form() const { return form_; }
    bool ownedByCompositor() const { return owned_; }
    // The mapped bytes, size() of them; the records are read and written under lock().
    uint8_t* bytes() const { return data_; }

    // Removes the name of a block the compositor created, once: the frame reader may still hold
    // the mapping, but the name goes when the registration does. Nothing for a client's block.
    void removeName() const;

    // Writes what fits of the two words: an undersized block gets what it has room for.
    void writeResolution(int32_t width, int32_t height) const;
    // Waits at most `within` for the lock. A holder that died leaves it taken. False when it was
    // not taken in time or the block has no room for a lock.
    bool lock(std::chrono::milliseconds within) const;
    void unlock() const;

private:
    uint32_t* lockWordAt() const;
    bool lockWord(std::chrono::milliseconds within) const;

    struct Made {}; // only the factories construct

public:
    LayerBlock(Made, std::string name, size_t size, unsigned char* data, bool owned, BlockForm form);

private:
    std::string name_;
    size_t size_;
    BlockForm form_;
    unsigned char* data_;
    bool owned_;
    mutable std::atomic<bool> nameRemoved_{false};
};

// A named semaphore with count 0 the compositor posts once per composited frame, opened (made
// when the client has not made it yet) under the layer's frame-sync name. The destructor closes
// it and removes the name: the client never does.
class FrameSyncSemaphore {
public:
    explicit FrameSyncSemaphore(std::string systemName); // throws std::runtime_error
    ~FrameSyncSemaphore();
    FrameSyncSemaphore(const FrameSyncSemaphore&) = delete;
    FrameSyncSemaphore& operator=(const FrameSyncSemaphore&) = delete;

    const std::string& name() const { return name_; }
    void post() const;

private:
    std::string name_;
    void* handle_ = nullptr;
};

} // namespace VeyrSim::Compositor
