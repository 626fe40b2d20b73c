// One GL:: wrapper call after its entry point is resolved (glGetError, which does next to nothing
// in the driver, so the table's own cost shows) against a direct call through the same resolved
// pointer, on an llvmpipe context made current through EGL's surfaceless platform.
#include "render/opengl/GlFunctionTable.h"

#include "support/EglFixture.h"

#include <benchmark/benchmark.h>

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
BENCHMARK(BM_GlWrapperGetError);

// The bare baseline: the entry point the slot holds, called through a pointer that is read from
// memory on every call, as the wrapper reads its slot.
static void BM_GlWrapperGetErrorBaseline_DirectPointer(benchmark::State& state)
{
    useBenchContext();
    GLenum (*direct)() = nullptr;
    {
        Veyr::GlSlotShim shim(&GL::glGetError, &noError);
        direct = shim.original();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(direct);
        benchmark::DoNotOptimize(direct());
    }
}
BENCHMARK(BM_GlWrapperGetErrorBaseline_DirectPointer);
