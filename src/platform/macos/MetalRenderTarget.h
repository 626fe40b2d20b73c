// What every Metal render target holds for its passes (cached pipelines, frame period, depth),
// and the Metal render texture, shared with other processes through a surface.
#pragma once

#include "platform/macos/GpuObjects.h"
#include "platform/macos/MacObject.h"
#include "render/RenderTarget.h"
#include "render/RenderingBackend.h"

#include <glm/vec2.hpp>

#include <array>
#include <chrono>
#include <memory>

namespace Veyr {

// The Metal side of a render target; used by the target's one thread at a time.
class MetalRenderTarget {
public:
    // This frame's texture to draw into and, for window targets, the drawable to present.
    struct Frame {
        MacRef<MacPlatform::GpuTexture> texture;
        MacRef<MacPlatform::GpuDrawable> drawable;
    };

    virtual ~MetalRenderTarget() = default;
    virtual Frame nextDrawable() = 0;

    // Slot per shader; [0] for blending off, [1] for any other blend mode. Made on first use.
    // Released after the depth objects.
    std::array<std::array<MacRef<MacPlatform::GpuPipeline>, 7>, 2> pipelines;
    // 0: no period measured (render textures keep 0).
    std::chrono::microseconds frameInterval{0};
    // Present when the options asked for depth.
    MacRef<MacPlatform::GpuDepthState> depthState;
    // Made and resized by the render pass.
    MacRef<MacPlatform::GpuTexture> depthTexture;

protected:
    // Makes the depth state (LessEqual, writes on) when options.depth is non-zero; the
    // null-pointer error when the GPU refuses it.
    MetalRenderTarget(MacPlatform::GpuDevice& device, const RenderTargetOptions& options);
};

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
    Frame nextDrawable() override;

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
