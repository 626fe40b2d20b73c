// Taking, releasing and flipping under the lock of a compositor layer block, in both forms.
#include "client/compositor/CompositorLayerSharedMem.h"

#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <ctime>
#include <thread>

namespace Veyr {
namespace {

using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void throwLockError(int error)
{
    if (error == ETIMEDOUT)
        throw LayerBlockLockError("Layer block lock not taken within " + std::to_string(kLayerBlockLockBound.count()) + " ms");
    throw LayerBlockLockError("Layer block lock: " + getErrorString(error));
}

// pthread_mutex_timedlock waits against the system clock, which may be set forward while we
// wait; the steady clock decides when the bound has really run out, and an early time-out
// waits again for the rest. (The monotonic pthread_mutex_clocklock is not used: the thread
// sanitizer does not know it and would then see the block's bytes as unguarded.)
int lockMutexWithinBound(pthread_mutex_t* mutex)
{
    const SteadyClock::time_point end = SteadyClock::now() + kLayerBlockLockBound;
    for (;;) {
        const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(end - SteadyClock::now());
        if (remaining.count() <= 0)
            return ETIMEDOUT;
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        const long long nanoseconds = deadline.tv_nsec + remaining.count();
        deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
        deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
        const int rc = ::pthread_mutex_timedlock(mutex, &deadline);
        if (rc != ETIMEDOUT)
            return rc;
    }
}

void acquire(CompositorLayerSharedMem& block)
{
    pthread_mutex_t* mutex = &block.lock.mutex;
    // The uncontended case is one atomic instruction; only a held lock reads the clocks.
    int rc = ::pthread_mutex_trylock(mutex);
    if (rc == EBUSY)
        rc = lockMutexWithinBound(mutex);
    if (rc == EOWNERDEAD) {
        // The holder died with the lock; all it guards is one byte that is written whole, so
        // the block is as good as the holder left it and the lock is ours.
        rc = ::pthread_mutex_consistent(mutex);
        if (rc != 0) {
            ::pthread_mutex_unlock(mutex);
            throwLockError(rc);
        }
    }
    if (rc != 0)
        throwLockError(rc);
}

void releaseHeld(CompositorLayerSharedMem& block)
{
    // Held by this thread, so the only failure left is a mutex the compositor broke under us;
    // there is nothing to do about that here.
    ::pthread_mutex_unlock(&block.lock.mutex);
}

bool swapLockWord(uint32_t* word, uint32_t from, uint32_t to, int order)
{
    return __atomic_compare_exchange_n(word, &from, to, false, order, __ATOMIC_RELAXED);
}

void acquire(CompositorLayerSharedMemMacOS& block)
{
    if (swapLockWord(&block.lock, 0, 1, __ATOMIC_ACQUIRE))
        return;
    // The word cannot tell who holds it or whether the holder still lives: only the bound ends
    // a wait for a holder that is gone.
    const SteadyClock::time_point end = SteadyClock::now() + kLayerBlockLockBound;
    for (;;) {
        std::this_thread::yield();
        if (swapLockWord(&block.lock, 0, 1, __ATOMIC_ACQUIRE))
            return;
        if (SteadyClock::now() >= end)
            throwLockError(ETIMEDOUT);
    }
}

void releaseHeld(CompositorLayerSharedMemMacOS& block)
{
    // From held to free only: a word that is no longer 1 was not ours to clear.
    swapLockWord(&block.lock, 1, 0, __ATOMIC_RELEASE);
}

template <class Block>
void storeFlippedIndex(Block& block)
{
    const uint8_t old = __atomic_load_n(&block.bufferIndex, __ATOMIC_RELAXED);
    __atomic_store_n(&block.bufferIndex, static_cast<uint8_t>(~old & 1), __ATOMIC_RELEASE);
}

} // namespace

void initLayerBlockLock(CompositorLayerSharedMem& block)
{
    pthread_mutexattr_t attributes;
    int rc = ::pthread_mutexattr_init(&attributes);
    if (rc == 0)
        rc = ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (rc == 0)
        rc = ::pthread_mutex_init(&block.lock.mutex, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    if (rc != 0)
        Details::ThrowStream("Layer block mutex: ") << getErrorString(rc);
}

uint8_t loadBufferIndex(const CompositorLayerSharedMem& block)
{
    return __atomic_load_n(&block.bufferIndex, __ATOMIC_ACQUIRE);
}

uint8_t loadBufferIndex(const CompositorLayerSharedMemMacOS& block)
{
    return __atomic_load_n(&block.bufferIndex, __ATOMIC_ACQUIRE);
}

template <class Block>
LayerBlockLock<Block>::LayerBlockLock(Block& block) : block_(&block)
{
    acquire(block);
}

template <class Block>
void LayerBlockLock<Block>::release() noexcept
{
    if (block_)
        releaseHeld(*block_);
    block_ = nullptr;
}

template <class Block>
void LayerBlockLock<Block>::flipBufferIndex()
{
    if (!block_)
        veyrThrow("Layer block lock not held");
    storeFlippedIndex(*block_);
}

template class LayerBlockLock<CompositorLayerSharedMem>;
template class LayerBlockLock<CompositorLayerSharedMemMacOS>;

} // namespace Veyr
