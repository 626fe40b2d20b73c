// The Metal backend: building it on a device, the objects it hands out, its fence, and the
// factories of its off-screen and borrowed forms.
#include "render/metal/MetalBackend.h"

#include "common/Log.h"
#include "render/Entity.h"
#include "render/Texture.h"
#include "render/metal/MetalMesh.h"
#include "render/metal/MetalRenderTexture.h"
#include "render/metal/MetalShaderLibrary.h"
#include "render/metal/MetalTexture.h"
#include "render/metal/MetalWrap.h"

#include <mutex>

namespace Veyr {

using namespace MacPlatform;

namespace {

MacRef<GpuLibrary> makeEmbeddedLibrary(GpuDevice& device)
{
    // The GPU takes a copy of the bytes, so the embedded data is never handed out itself.
    MacRef<MacBytes> bytes = adoptNotNull(Gpu::copyBytes(veyrMetalShaderLibrary, veyrMetalShaderLibraryLength));
    MacRef<MacError> error;
    GpuLibrary* library = device.makeLibrary(bytes.get(), error);
    return wrap(library, error.get());
}

// Waits for nothing: the GPU's completion is reached only through a pass's own command buffer,
// so a frame is published before its copies have finished on the GPU.
class MetalFence final : public IFence {
public:
    explicit MetalFence(std::shared_ptr<IRenderingBackend> backend) : IFence(std::move(backend), false) {}
    void wait() override {}
};

} // namespace

MetalBackend::MetalBackend(AppLifecycleManager& lifecycle, Construction construction)
    : IRenderingBackend(lifecycle, {{construction.type, 1}, std::move(construction.window)}),
      device_(std::move(construction.device))
{
    if (!device_)
        throwNullErr(gpuTypeName<GpuDevice>());
    commandQueue_ = adoptNotNull(device_->makeCommandQueue());
    library_ = makeEmbeddedLibrary(*device_);
    Log(LogLevel::Debug) << "Created metal backend!";
}

// The members go in reverse order: the shader functions, the library, the queue, the device.
MetalBackend::~MetalBackend() = default;

std::unique_ptr<IFence> MetalBackend::injectGpuFence()
{
    static std::mutex onceMutex;
    static bool first = true;
    {
        std::lock_guard<std::mutex> lock(onceMutex);
        if (first) {
            first = false;
            Log(LogLevel::Warning) << "Using fake fence";
        }
    }
    return std::make_unique<MetalFence>(shared_from_this());
}

std::shared_ptr<ITexture> MetalBackend::createTexture()
{
    return std::make_shared<MetalTexture>(shared_from_this(), device_.get(), nullptr);
}

namespace {

// The application's texture a Metal record names, with a reference of ours on it; any other
// record, or none, throws. The record holds the system's texture object, which only the GPU
// interface turns into one of ours.
MacRef<GpuTexture> applicationTexture(const Veyr_CompositorTexture& texture)
{
    if (texture.graphicsAPI != Veyr_GraphicsAPI_Metal)
        Details::throwInvalidTextureCast(Veyr_GraphicsAPI_Metal, texture.graphicsAPI);
    MacRef<GpuTexture> object =
        adoptMacObject(Gpu::adoptNativeTexture(reinterpret_cast<const Veyr_MetalTexture&>(texture).texture));
    if (!object)
        throwNullErr(gpuTypeName<GpuTexture>());
    return object;
}

} // namespace

std::shared_ptr<ITexture> MetalBackend::createTextureFromPointer(const Veyr_CompositorTexture& texture)
{
    return std::make_shared<MetalTexture>(shared_from_this(), device_.get(), applicationTexture(texture));
}

std::shared_ptr<IRenderTexture> MetalBackend::createRenderTexture(int width, int height, SharedTextureAccess access,
                                                                  const RenderTargetOptions& options,
                                                                  const TextureSharingOptions&)
{
    RenderTextureId id;
    if (access != SharedTextureAccess::None)
        id = RenderTextureId(glm::ivec2(width, height));
    return std::make_shared<MetalRenderTexture>(shared_from_this(), device_.get(), commandQueue_.get(), options,
                                                std::move(id), glm::ivec2(width, height));
}

std::shared_ptr<IRenderTexture> MetalBackend::getSharedRenderTexture(RenderTextureId id, SharedTextureAccess)
{
    return std::make_shared<MetalRenderTexture>(shared_from_this(), device_.get(), commandQueue_.get(),
                                                RenderTargetOptions{}, std::move(id), glm::ivec2(0, 0));
}

std::shared_ptr<IEntity> MetalBackend::createEntity() { return std::make_shared<MetalEntity>(shared_from_this()); }

std::shared_ptr<IMesh> MetalBackend::createMeshFromVertices(std::vector<Vertex> vertices, std::vector<int> indices)
{
    return std::make_shared<MetalMesh>(shared_from_this(), *device_, vertices, indices);
}

std::shared_ptr<IRenderingBackend> makeMetalNoDisplayBackend(AppLifecycleManager& lifecycle)
{
    MetalBackend::Construction construction;
    construction.device = adoptNotNull(Gpu::makeDefaultDevice());
    return std::make_shared<MetalBackend>(lifecycle, std::move(construction));
}

std::shared_ptr<IRenderingBackend> makeMetalBorrowedBackend(AppLifecycleManager& lifecycle,
                                                            const Veyr_CompositorTexture& texture)
{
    const MacRef<GpuTexture> object = applicationTexture(texture);
    MetalBackend::Construction construction;
    // The device is the application's: the backend holds a reference of its own on it.
    GpuDevice* device = object->device();
    if (!device)
        throwNullErr(gpuTypeName<GpuDevice>());
    construction.device = retainMacObject(device);
    return std::make_shared<MetalBackend>(lifecycle, std::move(construction));
}

} // namespace Veyr
