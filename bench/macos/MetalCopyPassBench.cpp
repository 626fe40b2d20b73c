// One Metal copy pass, as compositor submission draws each eye: one camera and one textured
// quad drawn without waiting into a render texture, on the recording GPU stand-in. Its bare
// baseline issues the same encoder calls straight on the same stand-in objects, so the ratio
// is what the pass adds to the calls it has to make: the walk, the matrices, the cache lookups.
#include "common/AppLifecycleManager.h"
#include "platform/macos/standin/GpuControls.h"
#include "render/Camera.h"
#include "render/Entity.h"
#include "render/RenderPass.h"
#include "render/RenderTarget.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalBackend.h"
#include "render/metal/MetalMesh.h"
#include "render/metal/MetalRenderTexture.h"
#include "render/metal/MetalTexture.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace Veyr;
using namespace Veyr::MacPlatform;

constexpr uint32_t kWidth = 1440;
constexpr uint32_t kHeight = 1600;

struct Scene {
    Scene()
    {
        MacStandIn::resetGpu();
        // A long run must not keep a record of every command buffer.
        MacStandIn::keepCommandBufferRecords(false);
        backend = std::dynamic_pointer_cast<MetalBackend>(makeMetalNoDisplayBackend(alm));
        // The render texture shared with the compositor, and the application's eye texture.
        target = backend->createRenderTexture(static_cast<int>(kWidth), static_cast<int>(kHeight),
                                              SharedTextureAccess::Write, RenderTargetOptions{}, TextureSharingOptions{});
        MacRef<GpuTexture> eye = adoptMacObject(
            backend->device()->makeTexture(describeFlatTexture(GpuPixelFormat::BGRA8Unorm, kWidth, kHeight, false)));
        camera = backend->createCamera(glm::mat4(1.f), {});
        entity = backend->createEntity();
        entity->setMesh(backend->createRectangleMesh(Rect<float>{0.f, 0.f, 1.f, 1.f}));
        entity->setTexture(std::make_shared<MetalTexture>(backend, backend->device(), std::move(eye)));
        pass = target->createRenderPass(camera, entity);
        pass->drawWithoutWaiting(LoadAction::Discard); // makes the pipeline and the functions
    }
    ~Scene() { MacStandIn::resetGpu(); }

    AppLifecycleManager alm{false};
    std::shared_ptr<MetalBackend> backend;
    std::shared_ptr<IRenderTexture> target;
    std::shared_ptr<ICamera> camera;
    std::shared_ptr<IEntity> entity;
    std::unique_ptr<IRenderPass> pass;
};

void BM_MetalCopyPass(benchmark::State& state)
{
    Scene scene;
    for (auto _ : state)
        scene.pass->drawWithoutWaiting(LoadAction::Discard);
}
BENCHMARK(BM_MetalCopyPass);

// The calls the pass above records, issued bare with the arguments it would compute.
void BM_MetalCopyPassBaseline_BareCalls(benchmark::State& state)
{
    Scene scene;
    auto* texture = dynamic_cast<MetalTexture*>(scene.entity->texture().get());
    auto* mesh = dynamic_cast<MetalMesh*>(scene.entity->mesh().get());
    auto* target = dynamic_cast<MetalRenderTexture*>(scene.target.get());
    GpuPipeline* pipeline = target->pipelines[0][2].get();
    const float uniforms[20] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 1, 1, 1, 1, 1};
    for (auto _ : state) {
        MacRef<GpuCommandBuffer> buffer = adoptMacObject(scene.backend->commandQueue()->makeCommandBuffer());
        GpuPassDescription pass;
        pass.colorTexture = target->colorTexture();
        pass.colorLoad = GpuLoadAction::DontCare;
        pass.colorStore = GpuStoreAction::Store;
        MacRef<GpuRenderEncoder> encoder = adoptMacObject(buffer->makeRenderEncoder(pass));
        encoder->setCullMode(GpuCullMode::Back);
        encoder->setFragmentTexture(texture->gpuTexture(), 0);
        encoder->setFragmentSampler(texture->gpuSampler(), 0);
        encoder->setVertexBytes(uniforms, sizeof uniforms, 1);
        encoder->setPipeline(pipeline);
        encoder->setVertexBuffer(mesh->vertexBuffer(), 0, 0);
        encoder->drawIndexed(GpuPrimitive::Triangle, mesh->indexCount(), GpuIndexType::UInt32, mesh->indexBuffer(), 0, 1);
        encoder->endEncoding();
        buffer->commit();
    }
}
BENCHMARK(BM_MetalCopyPassBaseline_BareCalls);

} // namespace
