// The Metal render texture: a colour texture drawn by Metal passes and, with a valid id, shared
// with other processes through a surface.
#pragma once

#include "common/macos/MacObject.h"
#include "render/RenderTarget.h"
#include "render/RenderingBackend.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalRenderTarget.h"

#include <glm/vec2.hpp>

#include <memory>

namespace Veyr {

// Owned by shared pointers (a pass holds one); not lockable. With a valid id its colour texture
// is the surface's plane 0, which other processes see.
class MetalRenderTexture : public IRenderTexture, public MetalRenderTarget {
public:
    // size (0, 0) takes the surface's size. Throws "Zero image size" for a size of (0, 0) without
    // a surface (or with one of that size), "Inconsistent shared texture size: (w, h) (sw, sh)"
    // when a requested size differs from the surface's, the null-pointer error when the GPU
    // refuses an object.
    MetalRenderTexture(std::shared_ptr<IRenderingBackend> backend, MacPlatform::GpuDevice* device,
                       MacPlatform::GpuCommandQueue* commandQueue, const RenderTargetOptions& options,
                       RenderTextureId id, glm::ivec2 size);
    ~MetalRenderTexture() override;

    // std::bad_weak_ptr when no shared pointer owns this target.
    std::unique_ptr<IRenderPass> createRenderPassImpl() override;
    // {the colour texture, no drawable}.
    MetalFrame nextDrawable() override;

    MacPlatform::GpuTexture* colorTexture() const { return texture_.get(); }
    MacPlatform::GpuDevice* device() const { return device_; }
    MacPlatform::GpuCommandQueue* commandQueue() const { return commandQueue_; }

private:
    struct Parts;
    MetalRenderTexture(std::shared_ptr<IRenderingBackend> backend, MacPlatform::GpuDevice* device,
                       MacPlatform::GpuCommandQueue* commandQueue, const RenderTargetOptions& options, Parts parts);
    static Parts build(const std::shared_ptr<IRenderingBackend>& backend, MacPlatform::GpuDevice* device,
                       RenderTextureId id, glm::ivec2 size);

    MacRef<MacPlatform::GpuTexture> texture_;
    MacPlatform::GpuDevice* device_;             // the backend's
    MacPlatform::GpuCommandQueue* commandQueue_; // the backend's; each pass retains it
};

} // namespace Veyr
