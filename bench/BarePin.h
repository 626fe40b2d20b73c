// The bare form of the pin a fetch takes instead of a lock (client/headset/RegionPins.h): the
// published region read, this thread's pin stored, the published region read again, and the
// pin cleared after the copy. With membarrier the heartbeat fences the readers, so the pin is
// a plain store behind a compiler fence, as in the library; without it, a full fence. Also the
// bare form of the exchange lock around the record's copy.
#pragma once

#include <atomic>
#include <cstring>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VeyrBench {

// The C library's memcpy, as the fetch calls it, rather than a copy the compiler expands inline.
[[gnu::noinline]] inline void bareCopy(void* to, const void* from, size_t size)
{
    std::memcpy(to, from, size);
}

class BarePin {
public:
    explicit BarePin(const void* region) : published_(region)
    {
        fenced_ = ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }

    // Copies size bytes of the published region under the pin; false when none is published.
    bool copy(void* to, size_t size)
    {
        const void* region = published_.load(std::memory_order_acquire);
        while (region) {
            if (fenced_) {
                pinned_.store(region, std::memory_order_relaxed);
                std::atomic_signal_fence(std::memory_order_seq_cst);
            } else {
                pinned_.store(region, std::memory_order_seq_cst);
            }
            const void* again = published_.load(std::memory_order_seq_cst);
            if (again == region)
                break;
            region = again;
        }
        if (region)
            bareCopy(to, region, size);
        pinned_.store(nullptr, std::memory_order_release);
        return region != nullptr;
    }

private:
    std::atomic<const void*> published_;
    alignas(64) std::atomic<const void*> pinned_{nullptr};
    bool fenced_ = false;
};

// The bare form of the lock a fetch holds while it writes the headset's cached record
// (client/headset/RecordLock.h): one exchange to take it, a release store to give it back.
class BareExchangeLock {
public:
    void lock() noexcept
    {
        while (taken_.exchange(true, std::memory_order_acquire))
            while (taken_.load(std::memory_order_relaxed))
                ;
    }
    void unlock() noexcept { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

} // namespace VeyrBench
