// Per-thread region pin slots, and the fence by which the heartbeat sees every pin set before it
// read them.
#include "client/headset/RegionPins.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Veyr {
namespace {

std::atomic<RegionPinSlot*> slots{nullptr};

#if defined(__SANITIZE_THREAD__)
#define VEYR_REGION_PINS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEYR_REGION_PINS_TSAN 1
#endif
#endif

// Whether the heartbeat fences every thread of the process (membarrier). Asked once, by the
// first pin or the first fence, whichever comes first; both sides read the one answer.
// Thread-sanitizer builds do not model that fence: there every pin fences itself.
bool heartbeatFencesReaders()
{
#ifdef VEYR_REGION_PINS_TSAN
    return false;
#else
    static const bool registered = ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered;
#endif
}

struct ThreadSlotRelease {
    ~ThreadSlotRelease()
    {
        if (Details::threadRegionPinSlot)
            Details::threadRegionPinSlot->taken.store(false, std::memory_order_release);
        // A fetch made by a later exit handler of this thread takes a slot anew.
        Details::threadRegionPinSlot = nullptr;
    }
};
thread_local ThreadSlotRelease threadSlotRelease;

} // namespace

RegionPinSlot* Details::takeRegionPinSlot()
{
    (void)threadSlotRelease; // made on first use: frees the slot when this thread ends
    RegionPinSlot* slot = nullptr;
    for (RegionPinSlot* s = slots.load(std::memory_order_acquire); s && !slot; s = s->next) {
        bool expected = false;
        if (!s->taken.load(std::memory_order_relaxed) &&
            s->taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
            slot = s;
    }
    if (!slot) {
        auto* made = new RegionPinSlot; // lives as long as the process: other threads read it
        made->fencedByHeartbeat = heartbeatFencesReaders();
        made->next = slots.load(std::memory_order_relaxed);
        while (!slots.compare_exchange_weak(made->next, made, std::memory_order_release, std::memory_order_relaxed)) {
        }
        slot = made;
    }
    threadRegionPinSlot = slot;
    return slot;
}

bool fenceRegionPins()
{
    if (!heartbeatFencesReaders())
        return true;
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Why a region that isRegionPinned calls free is read by no fetch. The heartbeat first stops
// publishing the region (a sequentially consistent store), then fences (fenceRegionPins), then
// reads every pin. A fetch stores its pin, then reads the published region again, and uses
// the region only when it is still the published one.
//
// Fenced by the heartbeat (membarrier): when membarrier returns, every thread of the process
// has passed a full memory barrier at some point B after the heartbeat's store became visible.
// If the fetch stored its pin before B, the pin is visible to the heartbeat's reads, which
// follow the fence: the region is kept. If it stored the pin after B, its second read of the
// published region also comes after B (the compiler barrier keeps the two in program order,
// and the processor's own order does the rest), so it sees the heartbeat's store or a later
// one, finds the region no longer published and leaves it.
//
// Fencing itself (every pin store and both reads sequentially consistent): in the single order
// of those operations, either the fetch's pin store precedes the heartbeat's read of that pin,
// which then sees the pin (or the release store that ended it, after which the fetch no longer
// reads the region), or the heartbeat's read, and so its earlier store, precedes the fetch's
// second read, which then sees the region withdrawn.
//
// The pin ends with a release store and the heartbeat reads pins with acquire (or stronger)
// order, so a fetch's copy out of the region happens before the unmap that follows.
bool isRegionPinned(const ConstSharedMemory* region)
{
    for (RegionPinSlot* s = slots.load(std::memory_order_acquire); s; s = s->next)
        if (s->pinned.load(std::memory_order_seq_cst) == region)
            return true;
    return false;
}

} // namespace Veyr
