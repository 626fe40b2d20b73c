// One GL:: wrapper call after its entry point is resolved (glGetError, which does next to nothing
// in the driver, so the table's own cost shows) against a direct call through the same resolved
// pointer, on an llvmpipe context made current through EGL's surfaceless platform.
#include "render/opengl/GlFunctionTable.h"

#include "support/EglFixture.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

// Made once, on the benchmark thread, and current there from then on.
void useBenchContext()
{
    static VeyrTest::EglTestContext context;
    context.makeCurrent();
}

GLenum noError() { return GL_NO_ERROR; }

} // namespace

static void BM_GlWrapperGetError(benchmark::State& state)
{
    useBenchContext();
    GL::glGetError(); // resolves the slot outside the timing
    for (auto _ : state)
        benchmark::DoNotOptimize(GL::glGetError());
}
// A call of a few nanoseconds: the machine's speed states (which move a call by half its time)
// outweigh the difference measured, so bench/ratios.py runs this path with more repetitions
// than the rest, for medians that fall in the same state.
BENCHMARK(BM_GlWrapperGetError);

// The entry point the slot holds, kept where the baseline reads it on every call.
static std::atomic<GLenum (*)()> directGetError{nullptr};

// The bare baseline: the entry point the slot holds, called through a pointer that is loaded
// from memory on every call (with the slot's acquire order), as the wrapper loads its slot.
static void BM_GlWrapperGetErrorBaseline_DirectPointer(benchmark::State& state)
{
    useBenchContext();
    {
        Veyr::GlSlotShim shim(&GL::glGetError, &noError);
        directGetError.store(shim.original(), std::memory_order_relaxed);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(directGetError.load(std::memory_order_acquire)());
}
BENCHMARK(BM_GlWrapperGetErrorBaseline_DirectPointer);
