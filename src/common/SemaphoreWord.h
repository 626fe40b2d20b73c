// The count word of a named semaphore, taken and posted by our own atomic operations in the
// protocol of glibc's process-shared semaphore, so that a peer's sem_post and sem_wait on the
// same object still work with ours while no byte the peer writes reaches a C library call.
#pragma once

#include <climits>
#include <cstdint>
#include <semaphore.h>

namespace Veyr::SemaphoreWord {

// The layout, as glibc keeps a semaphore on 64-bit Linux (seen in the bytes sem_open writes and
// in the bytes after sem_post, sem_wait and blocked waiters): the first 8 bytes are one 64-bit
// word whose low half is the count and whose high half is the number of sleeping waiters; the
// futex kind follows at byte 8 and is never read here, since a peer may write anything there
// (glibc passes it on to the futex call and aborts on the error that comes back). Our waits and
// wakes always use the process-shared futex, which is what a semaphore in a shared file takes.
// The count is the low half on little-endian processors only: those are the ones we build for.
static_assert(sizeof(sem_t) == 32, "glibc's semaphore on a 64-bit system");
static_assert(alignof(sem_t) >= alignof(uint64_t), "the count word is 8-byte aligned in every semaphore");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the count is the word's low half, at its first byte");
static_assert(__atomic_always_lock_free(sizeof(uint64_t), nullptr),
              "a lock-free 64-bit atomic, the same instruction a peer's glibc uses on the word");

constexpr uint64_t kValueMask = 0xffffffffu;
constexpr int kWaitersShift = 32;
constexpr uint64_t kOneWaiter = uint64_t{1} << kWaitersShift;
constexpr uint32_t kMaxWaiters = 0xffffffffu;
// sem_post refuses a post beyond this count with EOVERFLOW, and so do we. A larger count is a
// peer's writing: still taken, never posted further, so the count never wraps into the waiters'
// half.
constexpr uint32_t kValueMax = 0x7fffffff;
static_assert(SEM_VALUE_MAX == kValueMax);

inline uint64_t* wordOf(void* semaphore) { return static_cast<uint64_t*>(semaphore); }

// The count half of the word, where a waiter sleeps on the futex and a poster wakes it.
inline uint32_t* valueOf(void* semaphore) { return static_cast<uint32_t*>(semaphore); }

inline uint32_t value(uint64_t word) { return static_cast<uint32_t>(word & kValueMask); }
inline uint32_t waiters(uint64_t word) { return static_cast<uint32_t>(word >> kWaitersShift); }

// Orderings. A post is a release read-modify-write of the word and a successful take an acquire
// one, so what the poster wrote before its post (an eye record, a pose) is visible to the taker
// that takes that post; a take that reads a count raised by a later post or a waiter's change
// still synchronizes with the earlier post, since every change of the word is a
// read-modify-write and so continues the post's release sequence. Adding and removing a waiter
// need no order of their own: they change the same word, so every post either comes before
// them in the word's one order (the waiter sees the count and takes it, or the futex sees a
// count that is no longer 0 and does not sleep) or after them (the post sees the waiter and
// wakes it).

// Takes one post if the count is positive: true when taken. Never blocks.
inline bool tryTake(void* semaphore) noexcept
{
    uint64_t* word = wordOf(semaphore);
    uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    while (value(seen) > 0)
        if (__atomic_compare_exchange_n(word, &seen, seen - 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
    return false;
}

// Takes every pending post at once: one compare-and-swap sets the count half to 0 and keeps the
// waiters half. Returns the count taken, whatever a peer wrote there; 0, with nothing written,
// when there was none. Never blocks, and costs the same for a count of one as for 2^32 - 1.
inline uint32_t takeAll(void* semaphore) noexcept
{
    uint64_t* word = wordOf(semaphore);
    uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    while (value(seen) > 0)
        if (__atomic_compare_exchange_n(word, &seen, seen & ~kValueMask, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return value(seen);
    return 0;
}

// Adds one post and wakes one sleeping waiter when the word counts any. False, with nothing
// changed, when the count is already at the most sem_post allows (its EOVERFLOW).
bool post(void* semaphore) noexcept;

} // namespace Veyr::SemaphoreWord
