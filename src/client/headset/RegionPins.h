// Lets a fetch copy out of a shared-memory region without a lock that the heartbeat also
// takes: the fetch pins the region in a slot of its own thread, and the heartbeat unmaps a
// region it has stopped publishing only once no thread pins it.
#pragma once

#include <atomic>

namespace Veyr {

class ConstSharedMemory;

// Where the heartbeat publishes the region of one slot for fetches to read: null while the
// slot has none. A region object is published once at most; its replacement is a new object.
using PublishedRegion = std::atomic<const ConstSharedMemory*>;

// One thread's pin. Never freed; taken over by a later thread once its thread has ended. Only
// the owning thread writes pinned.
struct alignas(64) RegionPinSlot {
    std::atomic<const ConstSharedMemory*> pinned{nullptr};
    std::atomic<bool> taken{true};
    // True when the heartbeat fences every thread before it reads the pins (see RegionPins.cpp),
    // so that a pin needs no fence of its own. The same for every slot of the process.
    bool fencedByHeartbeat = false;
    RegionPinSlot* next = nullptr;
};

namespace Details {
// This thread's slot; null until its first pin.
inline thread_local RegionPinSlot* threadRegionPinSlot = nullptr;
// Takes a free slot or makes one, for this thread until it ends. Throws std::bad_alloc.
RegionPinSlot* takeRegionPinSlot();
} // namespace Details

// Pins the region published at the time, for the pin's life: the region stays mapped until
// the pin ends, whatever the heartbeat publishes meanwhile. Pins do not nest on one thread, and
// a pin runs no code that may wait. Throws only for a thread's first pin (std::bad_alloc).
class RegionPin {
public:
    explicit RegionPin(const PublishedRegion& published)
    {
        RegionPinSlot* slot = Details::threadRegionPinSlot;
        if (!slot)
            slot = Details::takeRegionPinSlot();
        slot_ = slot;
        // The memory-order argument is next to isRegionPinned in RegionPins.cpp: the pin is
        // stored, then the published region read again; a region that changed meanwhile is
        // pinned anew, so the pin always names a region that was published after it was set.
        const ConstSharedMemory* region = published.load(std::memory_order_acquire);
        while (region) {
            if (slot->fencedByHeartbeat) {
                slot->pinned.store(region, std::memory_order_relaxed);
                std::atomic_signal_fence(std::memory_order_seq_cst);
            } else {
                slot->pinned.store(region, std::memory_order_seq_cst);
            }
            const ConstSharedMemory* again = published.load(std::memory_order_seq_cst);
            if (again == region)
                break;
            region = again;
        }
        region_ = region;
    }
    // Also when region() is null: the pin may have named a region withdrawn meanwhile.
    ~RegionPin() { slot_->pinned.store(nullptr, std::memory_order_release); }
    RegionPin(const RegionPin&) = delete;
    RegionPin& operator=(const RegionPin&) = delete;

    // Null when nothing was published.
    const ConstSharedMemory* region() const { return region_; }

private:
    RegionPinSlot* slot_;
    const ConstSharedMemory* region_;
};

// For the heartbeat, after it has stopped publishing regions and before it asks whether they
// are pinned: makes every pin set before that point visible. False when the fence failed; the
// caller then keeps the regions for a later try.
bool fenceRegionPins();

// Whether a thread pins the region; asked after fenceRegionPins.
bool isRegionPinned(const ConstSharedMemory* region);

} // namespace Veyr
