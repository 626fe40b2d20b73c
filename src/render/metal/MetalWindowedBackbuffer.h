// The back buffer of a windowed Metal backend: each frame draws into the next drawable of the
// window's layer, and its period comes from the refresh rate of the display the window is on.
#pragma once

#include "render/RenderTarget.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalRenderTarget.h"
#include "render/metal/VeyrMetalView.h"

#include <chrono>
#include <memory>

namespace Veyr {

// Owned by shared pointers (a pass holds one); drawn on one thread at a time. The view, its
// window and the display are reached on the main thread, whose loop must be running.
class MetalWindowedBackbuffer final : public IRenderTarget, public MetalRenderTarget {
public:
    // size: the view's size in backing pixels. The device and queue are the backend's, which
    // outlives the target. Throws the null-pointer error for a missing view or device.
    MetalWindowedBackbuffer(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size,
                            VeyrMetalViewPtr view, MacPlatform::GpuDevice* device,
                            MacPlatform::GpuCommandQueue* commandQueue, const RenderTargetOptions& options);
    ~MetalWindowedBackbuffer() override;

    std::unique_ptr<IRenderPass> createRenderPassImpl() override;
    // Blocks until the layer has a free drawable; re-reads the display's rate every 3 s.
    MetalFrame nextDrawable() override;
    // Never throws: a display that cannot be asked gives an interval of 0 and an Error line.
    void updateFrameInterval();

private:
    VeyrMetalViewPtr view_;
    MacPlatform::GpuDevice* device_;
    MacPlatform::GpuCommandQueue* commandQueue_;
    std::chrono::steady_clock::time_point lastIntervalUpdate_{};
};

// The frame period of a refresh rate, truncated to whole microseconds; 0 for 0 Hz and for
// anything that is no rate (not a number, negative, infinite, or below once an hour).
std::chrono::microseconds frameIntervalOfRate(double hertz);

} // namespace Veyr
