// Taking, releasing and flipping under the lock of a compositor layer block, in both forms.
#include "client/compositor/CompositorLayerSharedMem.h"

#include "client/compositor/LayerBlockLockBodies.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define VEYR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEYR_TSAN 1
#endif
#endif
#ifndef VEYR_TSAN
#define VEYR_TSAN 0
#endif
#if VEYR_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace Veyr {
namespace {

using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void throwLockNotTaken()
{
    throw LayerBlockLockError("Layer block lock not taken within " + std::to_string(kLayerBlockLockBound.count()) + " ms");
}

[[noreturn]] void throwClosing()
{
    throw LayerBlockLockError("Layer block lock not taken: the compositor client is closing");
}

// Whether the waiter's client has begun closing; a wait given no mark never gives up early.
bool closingBegun(const std::atomic<bool>* closing) { return closing && closing->load(std::memory_order_relaxed); }

// The states of glibc's lock word for a normal mutex. Any other value is another party's
// business (a broken or hostile compositor): it counts as held and is never written here.
constexpr uint32_t kFree = 0;
constexpr uint32_t kHeld = 1;
constexpr uint32_t kHeldWithWaiters = 2;

// A value outside the protocol may never be followed by a wake-up: such a word is only polled.
constexpr std::chrono::milliseconds kForeignWordPoll{1};
// The closing of a client wakes no sleeper on the word (the word is the compositor's as much as
// ours), so a wait that watches a closing mark sleeps in slices of this length: it gives up
// that soon after the mark is set, and a held word costs a waiter a wake-up per slice.
constexpr std::chrono::milliseconds kClosingWatch{5};

// Process-shared futex operations (no FUTEX_PRIVATE_FLAG), as glibc uses for a shared mutex.
// The wait's time-out is relative; it returns on a wake-up, on a word that no longer holds
// `expected`, on a signal or at the time-out, and every one of those just means "look again".
// (The Linux block is compiled into the macOS flavour too, for its tests; a system without
// futexes only ever meets the macOS block, and there the wait is a short poll.)
void futexWait([[maybe_unused]] uint32_t* word, [[maybe_unused]] uint32_t expected, std::chrono::nanoseconds within)
{
#ifdef __linux__
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(within.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(within.count() % 1000000000);
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
#else
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(within, kForeignWordPoll));
#endif
}

void futexWake([[maybe_unused]] uint32_t* word, [[maybe_unused]] int waiters)
{
#ifdef __linux__
    ::syscall(SYS_futex, word, FUTEX_WAKE, waiters, nullptr, nullptr, 0);
#endif
}

// The thread sanitizer does not see the futex: the lock tells it of each acquire and release
// on the word, so the buffer index and the records it guards stay checked. A compositor's
// pthread_mutex_lock in this process (the simulated one, in tests) is known to the sanitizer
// at the same address, so both sides' announcements meet.
void announceAcquire([[maybe_unused]] uint32_t* word)
{
#if VEYR_TSAN
    __tsan_acquire(word);
#endif
}

void announceRelease([[maybe_unused]] uint32_t* word)
{
#if VEYR_TSAN
    __tsan_release(word);
#endif
}

// The contended take, as glibc's: a held word is marked as having waiters before sleeping on
// it, so that its holder wakes one of them on release, and a word taken after a wait keeps the
// mark, since other waiters may still sleep on it. The steady clock bounds the whole wait.
// Never inlined, so that the uncontended take around it stays small enough to inline.
// A take is counted in the holders, when there are any, in the same step as its
// compare-and-swap; only a take is: marking a held word as having waiters takes nothing.
template <class TryTake>
bool attemptTake(LayerBlockHolders* holders, TryTake&& tryTake)
{
    return holders ? holders->attempt(tryTake) : tryTake();
}

// The deadline of a wait: the caller's (a group's one bound), or the bound from now.
SteadyClock::time_point deadlineOf(const SteadyClock::time_point* end)
{
    return end ? *end : SteadyClock::now() + kLayerBlockLockBound;
}

[[gnu::noinline]] void waitForWord(uint32_t* word, LayerBlockHolders* holders, const SteadyClock::time_point* until,
                                   const std::atomic<bool>* closing)
{
    const SteadyClock::time_point end = deadlineOf(until);
    const std::chrono::nanoseconds slice =
        closing ? std::chrono::nanoseconds(kClosingWatch) : std::chrono::nanoseconds::max();
    for (;;) {
        if (closingBegun(closing))
            throwClosing();
        const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(end - SteadyClock::now());
        if (remaining.count() <= 0)
            throwLockNotTaken();
        uint32_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
        if (seen == kFree) {
            if (attemptTake(holders, [&] {
                    return __atomic_compare_exchange_n(word, &seen, kHeldWithWaiters, false, __ATOMIC_ACQUIRE,
                                                       __ATOMIC_RELAXED);
                }))
                return;
            continue;
        }
        if (seen == kHeld) {
            if (!__atomic_compare_exchange_n(word, &seen, kHeldWithWaiters, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
                continue;
            seen = kHeldWithWaiters;
        }
        const std::chrono::nanoseconds sleep = std::min(remaining, slice);
        futexWait(word, seen, seen == kHeldWithWaiters ? sleep : std::min<std::chrono::nanoseconds>(sleep, kForeignWordPoll));
    }
}

bool swapLockWord(uint32_t* word, uint32_t from, uint32_t to, int order)
{
    return __atomic_compare_exchange_n(word, &from, to, false, order, __ATOMIC_RELAXED);
}

} // namespace

namespace LayerBlockLocking {

void acquire(CompositorLayerSharedMem& block, LayerBlockHolders* holders, const SteadyClock::time_point* end,
             const std::atomic<bool>* closing)
{
    uint32_t* word = &block.lock.word;
    // The uncontended case is one atomic instruction (and the holders' gate); only a held lock
    // reads the clock.
    const auto take = [word] {
        uint32_t expected = kFree;
        return __atomic_compare_exchange_n(word, &expected, kHeld, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
    };
    if (!attemptTake(holders, take))
        waitForWord(word, holders, end, closing);
    announceAcquire(word);
}

void releaseHeld(CompositorLayerSharedMem& block) noexcept
{
    uint32_t* word = &block.lock.word;
    announceRelease(word);
    // Anything but the plain held state may have a sleeper: glibc's own waiters mark the word 2,
    // and a compositor's other mutex kinds mark it otherwise. A word that was not held any more
    // (freed by the connection meanwhile, or written over) costs one needless wake-up.
    if (__atomic_exchange_n(word, kFree, __ATOMIC_RELEASE) != kHeld)
        futexWake(word, 1);
}

void acquire(CompositorLayerSharedMemMacOS& block, LayerBlockHolders* holders, const SteadyClock::time_point* until,
             const std::atomic<bool>* closing)
{
    const auto take = [&block] { return swapLockWord(&block.lock, 0, 1, __ATOMIC_ACQUIRE); };
    if (attemptTake(holders, take))
        return;
    // The word cannot tell who holds it or whether the holder still lives: only the bound ends
    // a wait for a holder that is gone.
    const SteadyClock::time_point end = deadlineOf(until);
    for (;;) {
        std::this_thread::yield();
        if (attemptTake(holders, take))
            return;
        if (closingBegun(closing))
            throwClosing();
        if (SteadyClock::now() >= end)
            throwLockNotTaken();
    }
}

void releaseHeld(CompositorLayerSharedMemMacOS& block) noexcept
{
    // From held to free only: a word that is no longer 1 was not ours to clear.
    swapLockWord(&block.lock, 1, 0, __ATOMIC_RELEASE);
}

} // namespace LayerBlockLocking

void LayerBlockHolders::waitForGate() noexcept
{
    // The holder of the gate runs a few instructions or one wake-up; a holder the scheduler
    // took off its core is let back on by the yield.
    do {
        while (gate_.load(std::memory_order_relaxed))
            std::this_thread::yield();
    } while (gate_.exchange(true, std::memory_order_acquire));
}

void initLayerBlockLock(CompositorLayerSharedMem& block)
{
    // Made in this process's own memory and copied in whole: no pthread function runs on the
    // shared bytes, and the block holds exactly what glibc makes of a normal shared mutex.
    pthread_mutexattr_t attributes;
    pthread_mutex_t made;
    int rc = ::pthread_mutexattr_init(&attributes);
    if (rc == 0)
        rc = ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = ::pthread_mutex_init(&made, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    if (rc != 0)
        Details::ThrowStream("Layer block mutex: ") << getErrorString(rc);
    // The lock is trivially copyable, so glibc's bytes are its object representation: they are
    // written as bytes, and the lock's bytes after them keep what they held.
    unsigned char* const lockBytes = reinterpret_cast<unsigned char*>(&block.lock);
    std::memcpy(lockBytes, &made, sizeof made);
    ::pthread_mutex_destroy(&made);
}

void forceReleaseLayerBlockLock(CompositorLayerSharedMem& block) noexcept
{
    uint32_t* word = &block.lock.word;
    announceRelease(word);
    // glibc's pthread_mutex_lock insists that a normal mutex it has just taken has no owner, and
    // a holder that died left its own there. Cleared before the word, whose release publishes it.
    __atomic_store_n(&block.lock.owner, 0, __ATOMIC_RELAXED);
    __atomic_exchange_n(word, kFree, __ATOMIC_RELEASE);
    futexWake(word, INT_MAX);
}

void forceReleaseLayerBlockLock(CompositorLayerSharedMemMacOS& block) noexcept
{
    __atomic_store_n(&block.lock, 0u, __ATOMIC_RELEASE);
}

void forceReleaseLayerBlockLock(CompositorLayerSharedMem& block, LayerBlockHolders& holders) noexcept
{
    holders.freeUnlessHeld([&block] { forceReleaseLayerBlockLock(block); });
}

void forceReleaseLayerBlockLock(CompositorLayerSharedMemMacOS& block, LayerBlockHolders& holders) noexcept
{
    holders.freeUnlessHeld([&block] { forceReleaseLayerBlockLock(block); });
}

uint8_t loadBufferIndex(const CompositorLayerSharedMem& block)
{
    return __atomic_load_n(&block.bufferIndex, __ATOMIC_ACQUIRE);
}

uint8_t loadBufferIndex(const CompositorLayerSharedMemMacOS& block)
{
    return __atomic_load_n(&block.bufferIndex, __ATOMIC_ACQUIRE);
}

template class LayerBlockLock<CompositorLayerSharedMem>;
template class LayerBlockLock<CompositorLayerSharedMemMacOS>;

void flipLayerBuffer(CompositorLayerSharedMem& block)
{
    LayerBlockLock<CompositorLayerSharedMem> lock(block);
    lock.flipBufferIndex();
}

void flipLayerBuffer(CompositorLayerSharedMemMacOS& block)
{
    LayerBlockLock<CompositorLayerSharedMemMacOS> lock(block);
    lock.flipBufferIndex();
}

void flipLayerBuffer(CompositorLayerSharedMem& block, LayerBlockHolders& holders, SteadyClock::time_point end,
                     const std::atomic<bool>* closing)
{
    LayerBlockLock<CompositorLayerSharedMem> lock(block, holders, end, closing);
    lock.flipBufferIndex();
}

void flipLayerBuffer(CompositorLayerSharedMemMacOS& block, LayerBlockHolders& holders, SteadyClock::time_point end,
                     const std::atomic<bool>* closing)
{
    LayerBlockLock<CompositorLayerSharedMemMacOS> lock(block, holders, end, closing);
    lock.flipBufferIndex();
}

} // namespace Veyr
