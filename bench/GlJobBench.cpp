// GL jobs on an owned llvmpipe context (EGL surfaceless, the tests' variant of the OpenGL
// backend): an outermost job with an empty body next to a bare eglMakeCurrent of the same,
// already current context, which is what every outermost job must pay; and a nested job, which
// should cost no more than a call.
#include "render/opengl/TestBackendOGL.h"

#include "common/AppLifecycleManager.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

using namespace Veyr;

namespace {

struct OwnedBackend {
    OwnedBackend() { VeyrTest::chooseSurfacelessEgl(); }
    AppLifecycleManager alm{false};
    std::shared_ptr<VeyrTest::TestBackendOGL> backend = std::make_shared<VeyrTest::TestBackendOGL>(alm);
    const std::function<void(GlContext&)> empty = [](GlContext&) {};
};

void BM_GlJobOutermostEmpty(benchmark::State& state)
{
    OwnedBackend owned;
    const Base_OGL base(*owned.backend);
    for (auto _ : state)
        base.glRenderVoid(owned.empty);
}
BENCHMARK(BM_GlJobOutermostEmpty);

void BM_GlJobOutermostEmptyBaseline_MakeCurrent(benchmark::State& state)
{
    OwnedBackend owned;
    const VeyrTest::EglTestContext& egl = owned.backend->egl();
    egl.makeCurrent();
    for (auto _ : state)
        benchmark::DoNotOptimize(::eglMakeCurrent(egl.display(), egl.surface(), egl.surface(), egl.context()));
}
BENCHMARK(BM_GlJobOutermostEmptyBaseline_MakeCurrent);

void BM_GlJobOutermostEmptyReport_Nested(benchmark::State& state)
{
    OwnedBackend owned;
    const Base_OGL base(*owned.backend);
    base.glRenderVoid([&](GlContext&) {
        for (auto _ : state)
            base.glRenderVoid(owned.empty);
    });
}
BENCHMARK(BM_GlJobOutermostEmptyReport_Nested);

} // namespace
