// Making Metal render textures: the size rule between the request and the surface, and the
// colour texture on the surface.
#include "render/metal/MetalRenderTexture.h"

#include "common/ThrowStream.h"
#include "render/metal/MetalRenderPass.h"
#include "render/metal/MetalTexture.h"
#include "render/metal/MetalWrap.h"

namespace Veyr {

using namespace MacPlatform;

namespace {

bool isZero(glm::ivec2 size) { return size.x == 0 && size.y == 0; }

} // namespace

// Carries what build() made into the private constructor: the base needs the finished sampled
// texture before any member of this class exists.
struct MetalRenderTexture::Parts {
    MacRef<GpuTexture> texture;
    IRenderTexture::Construction construction;
};

MetalRenderTexture::Parts MetalRenderTexture::build(const std::shared_ptr<IRenderingBackend>& backend,
                                                    GpuDevice* device, RenderTextureId id, glm::ivec2 size)
{
    if (id.isValid()) {
        const glm::ivec2 surfaceSize = id.getSize();
        // For a surface of 1024 by 512, a request of (0, 0) becomes (1024, 512), the same size
        // passes, and (800, 600) throws.
        if (isZero(size)) {
            size = surfaceSize;
            if (isZero(size))
                Details::ThrowStream("Zero image size");
        } else if (size != surfaceSize) {
            Details::ThrowStream("Inconsistent shared texture size: ")
                << "(" << size.x << ", " << size.y << ") (" << surfaceSize.x << ", " << surfaceSize.y << ")";
        }
    } else if (isZero(size)) {
        Details::ThrowStream("Zero image size");
    }

    GpuTextureDescription description = describeFlatTexture(
        GpuPixelFormat::BGRA8Unorm, static_cast<uint32_t>(size.x), static_cast<uint32_t>(size.y), false);
    // Or-ed in, so the usage already in the description stays and passes may also draw into the
    // texture.
    description.usage |= GpuUsage::renderTarget;
    MacRef<GpuTexture> texture = adoptNotNull(id.isValid() ? device->makeTexture(description, id.surface(), 0)
                                                           : device->makeTexture(description));
    // A second reference to the same GPU texture, so what a pass draws is what the sampled texture
    // shows. It is taken before the move below empties the local one.
    auto sampled = std::make_shared<MetalTexture>(backend, device, retainMacObject(texture.get()));
    return Parts{std::move(texture), IRenderTexture::Construction{std::move(sampled), std::move(id)}};
}

// Only delegates: build() checks the size and makes the texture before any base is constructed, so
// a refused size throws with no target begun.
MetalRenderTexture::MetalRenderTexture(std::shared_ptr<IRenderingBackend> backend, GpuDevice* device,
                                       GpuCommandQueue* commandQueue, const RenderTargetOptions& options,
                                       RenderTextureId id, glm::ivec2 size)
    : MetalRenderTexture(backend, device, commandQueue, options, build(backend, device, std::move(id), size))
{
}

// Base and member each move a different field out of parts, so the base's move leaves the texture
// for texture_.
MetalRenderTexture::MetalRenderTexture(std::shared_ptr<IRenderingBackend> backend, GpuDevice* device,
                                       GpuCommandQueue* commandQueue, const RenderTargetOptions& options, Parts parts)
    : IRenderTexture(std::move(backend), std::move(parts.construction)), MetalRenderTarget(*device, options),
      texture_(std::move(parts.texture)), device_(device), commandQueue_(commandQueue)
{
}

// The colour texture goes first, then the depth objects and pipelines, then the base with the
// id and its surface.
MetalRenderTexture::~MetalRenderTexture() { texture_.reset(); }

// The same texture on every call, so there is no wait for a free one.
MetalFrame MetalRenderTexture::nextDrawable() { return MetalFrame{texture_.get(), nullptr}; }

std::unique_ptr<IRenderPass> MetalRenderTexture::createRenderPassImpl()
{
    return makeMetalRenderPass(*this, device_, commandQueue_);
}

} // namespace Veyr
