// The page an eye-frame wake benchmark shares with the process that posts its wake-ups
// (bench/poster).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <semaphore.h>
#include <type_traits>

namespace VeyrBench {

// The bare poster's frame period: the simulated service publishes every 10 ms.
constexpr int64_t kFramePeriodNanos = 10'000'000;

// Lives in a POSIX shared-memory object that the benchmark creates and the poster maps by
// name. Every frame the poster stores frameId and postNanos, then posts the wake semaphore;
// the post and the wait that it ends order those stores before the waiter's reads, and the
// next frame's stores come a whole period later, long after the waiter has read them.
struct WakeBoard {
    sem_t started; // posted once by the poster when its posts begin
    std::atomic<bool> stop;
    std::atomic<uint64_t> frameId;  // the frame the latest post announces
    std::atomic<int64_t> postNanos; // CLOCK_MONOTONIC just before the latest post
};
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "atomics shared between processes must not hide a lock in one process");
static_assert(std::is_standard_layout_v<WakeBoard>);

inline int64_t monotonicNanos()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace VeyrBench
