// The Metal render pass: one command buffer and one encoder per draw, cameras turned into
// viewports and depth-corrected view-projections, entities drawn through their target's
// pipelines.
#pragma once

#include "common/macos/MacObject.h"
#include "render/RenderPass.h"
#include "render/metal/GpuObjects.h"

#include <memory>

namespace Veyr {

class IRenderTarget;
class MetalRenderTarget;

// Owned by its caller, used on one thread at a time; the target and the backend outlive it
// through the IRenderPass base.
class MetalRenderPass : public IRenderPass {
public:
    // Throws the null-pointer error when the target is not a Metal target or the queue is null.
    MetalRenderPass(std::shared_ptr<IRenderTarget> target, MacPlatform::GpuDevice* device,
                    MacPlatform::GpuCommandQueue* commandQueue);

    // Commits one command buffer. With wait, the waiter blocks until that buffer has completed;
    // without it, nothing is returned and the GPU finishes on its own. Throws "Unknown load
    // action: ..." before anything is encoded; an exception thrown while encoding ends the
    // encoding and leaves the buffer neither presented nor committed. The waiter reads the pass's
    // frame timing: call it before the pass is destroyed.
    Waiter drawImpl(LoadAction action, bool wait) override;

private:
    MetalRenderTarget* metalTarget_;
    MacRef<MacPlatform::GpuCommandQueue> commandQueue_;
    MacPlatform::GpuDevice* device_;
};

// The createRenderPassImpl of every Metal target: a pass on the target's own shared reference
// (std::bad_weak_ptr when no shared pointer owns it).
std::unique_ptr<IRenderPass> makeMetalRenderPass(IRenderTarget& target, MacPlatform::GpuDevice* device,
                                                 MacPlatform::GpuCommandQueue* commandQueue);

} // namespace Veyr
