// The lock a fetch holds while it writes one of the headset object's cached records.
#pragma once

#include <atomic>
#include <thread>

namespace Veyr {

// Taken only by fetches (never by the heartbeat), each for one record copy of a few tens of
// nanoseconds. Taken with one atomic exchange and given back with a plain release store: a
// mutex gives itself back with a second locked instruction, which after a 4 KiB copy waits for
// the copy's stores to drain and made the per-frame fetch markedly slower. A waiter yields, so
// a holder preempted mid-copy costs the waiter time slices, not a spinning core. Usable with
// std::lock_guard; never throws.
class RecordLock {
public:
    void lock() noexcept
    {
        while (taken_.exchange(true, std::memory_order_acquire))
            while (taken_.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() noexcept { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

} // namespace Veyr
