// The Metal side of every render target the Metal backend draws into: the pipelines made for it,
// its depth attachment and its frame period, and the texture a pass draws into this frame.
#pragma once

#include "common/macos/MacObject.h"
#include "render/RenderingBackend.h"
#include "render/metal/GpuObjects.h"

#include <array>
#include <chrono>

namespace Veyr {

// The texture one pass draws into, and for a window the drawable that shows it.
struct MetalFrame {
    MacPlatform::GpuTexture* texture = nullptr; // borrowed from the target or the drawable
    MacRef<MacPlatform::GpuDrawable> drawable;  // empty for a render texture
};

// Used on the thread that draws with its backend. A concrete target derives from IRenderTarget
// first and from this second; passes find this part by a cross cast.
class MetalRenderTarget {
public:
    // One pipeline per shader slot; the first array for BlendMode::Off, the second for blending.
    static constexpr size_t kPipelineSlots = 7;
    using PipelineArray = std::array<MacRef<MacPlatform::GpuPipeline>, kPipelineSlots>;

    // Makes the depth-stencil state on the device when the options ask for depth. Throws the
    // null-pointer error when the device refuses it.
    MetalRenderTarget(MacPlatform::GpuDevice& device, const RenderTargetOptions& options);
    MetalRenderTarget(const MetalRenderTarget&) = delete;
    MetalRenderTarget& operator=(const MetalRenderTarget&) = delete;
    virtual ~MetalRenderTarget();

    // The texture to draw into now; may block until a window's layer has a free drawable.
    virtual MetalFrame nextDrawable() = 0;

    std::array<PipelineArray, 2> pipelines;
    // 0: no period measured; a waiting pass then times frames itself.
    std::chrono::microseconds frameInterval{0};
    MacRef<MacPlatform::GpuDepthState> depthState;
    // Made and resized by the render pass to the size of the colour texture.
    MacRef<MacPlatform::GpuTexture> depthTexture;
};

} // namespace Veyr
