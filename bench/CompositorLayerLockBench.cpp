// Publishing a frame in a layer block: its lock taken through the lock word (bounded, never a
// pthread call on the shared bytes), the buffer index flipped and the lock released, against
// two baselines doing the same in a block of the same size: a bare process-shared mutex of the
// plain kind through pthread, and the same lock-word protocol written bare (atomics and a
// futex, no bound, no library). Uncontended, as in the common case of a frame; read the ratios
// of the medians.
#include "ServerClientCommon/SharedMemory.h"
#include "client/compositor/CompositorLayerSharedMem.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <linux/futex.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Veyr::CompositorLayerSharedMem;

CompositorLayerSharedMem& blockIn(Veyr::SharedMemory& memory)
{
    return *static_cast<CompositorLayerSharedMem*>(memory.dataPtr());
}

void flipIndex(CompositorLayerSharedMem& block)
{
    const uint8_t old = __atomic_load_n(&block.bufferIndex, __ATOMIC_RELAXED);
    __atomic_store_n(&block.bufferIndex, static_cast<uint8_t>(~old & 1), __ATOMIC_RELEASE);
}

void BM_LayerBlockFlip(benchmark::State& state)
{
    Veyr::SharedMemory memory(sizeof(CompositorLayerSharedMem));
    CompositorLayerSharedMem& block = blockIn(memory);
    Veyr::initLayerBlockLock(block);
    for (auto _ : state) {
        Veyr::flipLayerBuffer(block);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LayerBlockFlip);

// Reported beside the flip: the flip as a group's publication makes it, counted in this
// process's account of the block's holders and waiting at most until the group's deadline.
void BM_LayerBlockFlipReport_CountedInGroup(benchmark::State& state)
{
    Veyr::SharedMemory memory(sizeof(CompositorLayerSharedMem));
    CompositorLayerSharedMem& block = blockIn(memory);
    Veyr::initLayerBlockLock(block);
    Veyr::LayerBlockHolders holders;
    const auto end = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (auto _ : state) {
        Veyr::flipLayerBuffer(block, holders, end);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LayerBlockFlipReport_CountedInGroup);

// The first baseline: a normal process-shared mutex, no time bound.
void BM_LayerBlockFlipBaseline_SharedMutex(benchmark::State& state)
{
    Veyr::SharedMemory memory(sizeof(CompositorLayerSharedMem));
    CompositorLayerSharedMem& block = blockIn(memory);
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(&block.lock);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (pthread_mutex_init(mutex, &attributes) != 0)
        throw std::runtime_error("pthread_mutex_init failed");
    pthread_mutexattr_destroy(&attributes);
    for (auto _ : state) {
        if (pthread_mutex_lock(mutex) != 0)
            state.SkipWithError("pthread_mutex_lock failed");
        flipIndex(block);
        pthread_mutex_unlock(mutex);
        benchmark::ClobberMemory();
    }
    pthread_mutex_destroy(mutex);
}
BENCHMARK(BM_LayerBlockFlipBaseline_SharedMutex);

// The second baseline: the lock word's protocol with nothing around it (0 free, 1 held, 2 held
// with waiters; a shared futex), unbounded, inline.
void BM_LayerBlockFlipBaseline_LockWord(benchmark::State& state)
{
    Veyr::SharedMemory memory(sizeof(CompositorLayerSharedMem));
    CompositorLayerSharedMem& block = blockIn(memory);
    uint32_t* word = &block.lock.word;
    for (auto _ : state) {
        uint32_t expected = 0;
        if (!__atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            while (__atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE) != 0)
                syscall(SYS_futex, word, FUTEX_WAIT, 2, nullptr, nullptr, 0);
        }
        flipIndex(block);
        if (__atomic_exchange_n(word, 0, __ATOMIC_RELEASE) != 1)
            syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LayerBlockFlipBaseline_LockWord);

} // namespace
