// Publishing a frame in a layer block: its lock taken (robust, bounded), the buffer index
// flipped and the lock released, against a bare process-shared mutex of the plain kind doing
// the same in a block of the same size. Uncontended, as in the common case of a frame; read
// the ratio of the medians.
#include "ServerClientCommon/SharedMemory.h"
#include "client/compositor/CompositorLayerSharedMem.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdexcept>

namespace {

using Veyr::CompositorLayerSharedMem;

CompositorLayerSharedMem& blockIn(Veyr::SharedMemory& memory)
{
    return *static_cast<CompositorLayerSharedMem*>(memory.dataPtr());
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
BENCHMARK(BM_LayerBlockFlip)->Repetitions(9)->ReportAggregatesOnly(true);

// The baseline: a normal process-shared mutex, no time bound, no owner-death handling.
void BM_BareSharedMutexFlip(benchmark::State& state)
{
    Veyr::SharedMemory memory(sizeof(CompositorLayerSharedMem));
    CompositorLayerSharedMem& block = blockIn(memory);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (pthread_mutex_init(&block.lock.mutex, &attributes) != 0)
        throw std::runtime_error("pthread_mutex_init failed");
    pthread_mutexattr_destroy(&attributes);
    for (auto _ : state) {
        if (pthread_mutex_lock(&block.lock.mutex) != 0)
            state.SkipWithError("pthread_mutex_lock failed");
        const uint8_t old = __atomic_load_n(&block.bufferIndex, __ATOMIC_RELAXED);
        __atomic_store_n(&block.bufferIndex, static_cast<uint8_t>(~old & 1), __ATOMIC_RELEASE);
        pthread_mutex_unlock(&block.lock.mutex);
        benchmark::ClobberMemory();
    }
    pthread_mutex_destroy(&block.lock.mutex);
}
BENCHMARK(BM_BareSharedMutexFlip)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace
