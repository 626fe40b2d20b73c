// One Metal copy pass, as compositor submission draws each eye: one camera and one textured
// quad drawn without waiting into a render texture, on the recording GPU stand-in. Its bare
// baseline issues the same encoder calls straight on the same stand-in objects, so the ratio
// is what the pass adds to the calls it has to make: the walk, the matrices, the cache lookups.
#include "common/AppLifecycleManager.h"
#include "common/ThrowStream.h"
#include "platform/macos/GpuObjects.h"
#include "platform/macos/MetalDrawSources.h"
#include "platform/macos/MetalRenderPass.h"
#include "platform/macos/MetalRenderTarget.h"
#include "platform/macos/MetalShaderLibrary.h"
#include "platform/macos/standin/GpuControls.h"
#include "render/Camera.h"
#include "render/Entity.h"
#include "render/RenderTarget.h"
#include "render/Texture.h"
#include "render/TextureRef.h"

#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <memory>

namespace {

using namespace Veyr;
using namespace Veyr::MacPlatform;

constexpr uint32_t kWidth = 1440;
constexpr uint32_t kHeight = 1600;

[[noreturn]] void unused() { throw std::logic_error("not used by the bench"); }

class BenchBackend : public IRenderingBackend, public MetalShaderSource {
public:
    explicit BenchBackend(AppLifecycleManager& alm)
        : IRenderingBackend(alm, Construction{Constants{BackendType::NonHMD, 1}, nullptr}),
          device(adoptMacObject(Gpu::makeDefaultDevice())), queue(adoptMacObject(device->makeCommandQueue()))
    {
        MacRef<MacBytes> bytes = adoptMacObject(Gpu::copyBytes(veyrMetalShaderLibrary, veyrMetalShaderLibraryLength));
        MacRef<MacError> error;
        library = adoptMacObject(device->makeLibrary(bytes.get(), error));
    }
    GpuLibrary& shaderLibrary() override { return *library; }
    std::map<Shader, MetalShaderFunctions>& shaderCache() override { return cache; }
    AdapterId getAdapterId() override { return {}; }
    void cacheState() override {}
    void restoreState() override {}
    std::unique_ptr<IFence> injectGpuFence() override { return nullptr; }
    std::shared_ptr<ITexture> createTexture() override { unused(); }
    std::shared_ptr<ITexture> createTextureFromPointer(const Veyr_CompositorTexture&) override { unused(); }
    std::shared_ptr<IRenderTexture> createRenderTexture(int, int, SharedTextureAccess, const RenderTargetOptions&,
                                                        const TextureSharingOptions&) override
    {
        unused();
    }
    std::shared_ptr<IRenderTexture> getSharedRenderTexture(RenderTextureId, SharedTextureAccess) override { unused(); }
    std::shared_ptr<IEntity> createEntity() override { return std::make_shared<IEntity>(shared_from_this()); }
    std::shared_ptr<IMesh> createMeshFromVertices(std::vector<Vertex>, std::vector<int>) override { unused(); }

    MacRef<GpuDevice> device;
    MacRef<GpuCommandQueue> queue;
    MacRef<GpuLibrary> library;
    std::map<Shader, MetalShaderFunctions> cache;
};

class BenchMesh : public IMesh, public MetalMeshSource {
public:
    explicit BenchMesh(const std::shared_ptr<BenchBackend>& backend) : IMesh(backend)
    {
        const float vertices[4 * 12] = {};
        const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
        vertices_ = adoptMacObject(backend->device->makeBuffer(vertices, sizeof vertices, 0));
        indices_ = adoptMacObject(backend->device->makeBuffer(indices, sizeof indices, 0));
    }
    GpuBuffer* vertexBuffer() const override { return vertices_.get(); }
    GpuBuffer* indexBuffer() const override { return indices_.get(); }
    size_t indexCount() const override { return 6; }

private:
    MacRef<GpuBuffer> vertices_;
    MacRef<GpuBuffer> indices_;
};

// The application's eye texture.
class BenchTexture : public ITexture, public MetalTextureSource {
public:
    explicit BenchTexture(const std::shared_ptr<BenchBackend>& backend)
        : ITexture(backend),
          texture_(adoptMacObject(
              backend->device->makeTexture(describeFlatTexture(GpuPixelFormat::BGRA8Unorm, kWidth, kHeight, false)))),
          sampler_(adoptMacObject(backend->device->makeSampler(GpuSamplerDescription{})))
    {
    }
    GpuTexture* gpuTexture() const override { return texture_.get(); }
    GpuSampler* gpuSampler() const override { return sampler_.get(); }
    bool isValid() const override { return true; }
    std::unique_ptr<TextureRef> textureAddress() override { return nullptr; }
    glm::ivec2 size() const override { return {kWidth, kHeight}; }
    IRenderTarget* renderTargetCPtr() override { return nullptr; }
    void load(MemBuf<const void>) override {}
    void load(Image&&) override {}
    void load(const Image&) override {}

private:
    MacRef<GpuTexture> texture_;
    MacRef<GpuSampler> sampler_;
};

// The render texture shared with the compositor.
class BenchTarget : public IRenderTarget, public MetalRenderTarget {
public:
    explicit BenchTarget(const std::shared_ptr<BenchBackend>& backend)
        : IRenderTarget(backend, {kWidth, kHeight}, false), MetalRenderTarget(*backend->device, RenderTargetOptions{}),
          backend_(backend)
    {
        GpuTextureDescription description = describeFlatTexture(GpuPixelFormat::BGRA8Unorm, kWidth, kHeight, false);
        description.usage |= GpuUsage::renderTarget;
        texture_ = adoptMacObject(backend->device->makeTexture(description));
    }
    std::unique_ptr<IRenderPass> createRenderPassImpl() override
    {
        return makeMetalRenderPass(*this, backend_->device.get(), backend_->queue.get());
    }
    MetalFrame nextDrawable() override { return {texture_.get(), nullptr}; }
    GpuTexture* texture() const { return texture_.get(); }

private:
    std::shared_ptr<BenchBackend> backend_;
    MacRef<GpuTexture> texture_;
};

struct Scene {
    Scene()
    {
        MacStandIn::resetGpu();
        // A long run must not keep a record of every command buffer.
        MacStandIn::keepCommandBufferRecords(false);
        backend = std::make_shared<BenchBackend>(alm);
        target = std::make_shared<BenchTarget>(backend);
        camera = backend->createCamera(glm::mat4(1.f), {});
        entity = backend->createEntity();
        entity->setMesh(std::make_shared<BenchMesh>(backend));
        entity->setTexture(std::make_shared<BenchTexture>(backend));
        pass = target->createRenderPass(camera, entity);
        pass->drawWithoutWaiting(LoadAction::Discard); // makes the pipeline and the functions
    }
    ~Scene() { MacStandIn::resetGpu(); }

    AppLifecycleManager alm{false};
    std::shared_ptr<BenchBackend> backend;
    std::shared_ptr<BenchTarget> target;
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
void BM_MetalCopyPassBareCalls(benchmark::State& state)
{
    Scene scene;
    auto* texture = dynamic_cast<BenchTexture*>(scene.entity->texture().get());
    auto* mesh = dynamic_cast<BenchMesh*>(scene.entity->mesh().get());
    GpuPipeline* pipeline = scene.target->pipelines[0][2].get();
    const float uniforms[20] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 1, 1, 1, 1, 1};
    for (auto _ : state) {
        MacRef<GpuCommandBuffer> buffer = adoptMacObject(scene.backend->queue->makeCommandBuffer());
        GpuPassDescription pass;
        pass.colorTexture = scene.target->texture();
        pass.colorLoad = GpuLoadAction::DontCare;
        pass.colorStore = GpuStoreAction::Store;
        MacRef<GpuRenderEncoder> encoder = adoptMacObject(buffer->makeRenderEncoder(pass));
        encoder->setCullMode(GpuCullMode::Back);
        encoder->setFragmentTexture(texture->gpuTexture(), 0);
        encoder->setFragmentSampler(texture->gpuSampler(), 0);
        encoder->setVertexBytes(uniforms, sizeof uniforms, 1);
        encoder->setPipeline(pipeline);
        encoder->setVertexBuffer(mesh->vertexBuffer(), 0, 0);
        encoder->drawIndexed(GpuPrimitive::Triangle, 6, GpuIndexType::UInt32, mesh->indexBuffer(), 0, 1);
        encoder->endEncoding();
        buffer->commit();
    }
}
BENCHMARK(BM_MetalCopyPassBareCalls);

} // namespace
