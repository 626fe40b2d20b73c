// A pass drawn without waiting (the compositor client's call for every submitted frame) on the
// recording backend, whose drawImpl does nothing, next to a bare walk over the same tree making
// the same virtual calls: the difference is what the pass itself costs per frame.
#include "render/RecordingBackend.h"

#include "common/AppLifecycleManager.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Veyr;

namespace VeyrBench {
void bareRenderPassWalk(IRenderPass& pass);
}

namespace {

// One camera and a tree of n textured entities with meshes: a root and n − 1 children.
struct Scene {
    explicit Scene(int entities)
    {
        backend->passes.record = false;
        target = backend->makeTarget({1440, 1600}, false);
        auto root = entity();
        for (int i = 1; i < entities; ++i)
            root->addChild(entity());
        pass = target->createRenderPass(backend->createCamera(1.f, {}), root);
    }
    std::shared_ptr<IEntity> entity()
    {
        auto e = backend->createEntity();
        e->setMesh(backend->createMeshFromVertices({}, {}));
        e->setTexture(backend->createTexture());
        return e;
    }

    AppLifecycleManager alm{false};
    std::shared_ptr<VeyrTest::RecordingBackend> backend =
        std::make_shared<VeyrTest::RecordingBackend>(alm, BackendType::NonHMD);
    std::shared_ptr<IRenderTarget> target;
    std::unique_ptr<IRenderPass> pass;
};

void BM_RenderPassDrawWithoutWaiting(benchmark::State& state)
{
    Scene scene(static_cast<int>(state.range(0)));
    for (auto _ : state)
        scene.pass->drawWithoutWaiting(LoadAction::Clear);
}
BENCHMARK(BM_RenderPassDrawWithoutWaiting)->Arg(1)->Arg(16);

// The baseline (RenderPassBareWalk.cpp): the same virtual calls on the same objects, reached
// through the pass as the draw reaches them.
void BM_RenderPassDrawWithoutWaitingBaseline_BareWalk(benchmark::State& state)
{
    Scene scene(static_cast<int>(state.range(0)));
    for (auto _ : state)
        VeyrBench::bareRenderPassWalk(*scene.pass);
}
BENCHMARK(BM_RenderPassDrawWithoutWaitingBaseline_BareWalk)->Arg(1)->Arg(16);

} // namespace
