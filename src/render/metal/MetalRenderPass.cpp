// Recording one Metal pass: the attachments, the walk over cameras and entities, the commit, and
// the waiter that reports the frame's timing.
#include "render/metal/MetalRenderPass.h"

#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "common/macos/AutoreleasePool.h"
#include "render/Camera.h"
#include "render/Entity.h"
#include "render/RenderTarget.h"
#include "render/metal/MetalEntityDraw.h"
#include "render/metal/MetalRenderTarget.h"
#include "render/metal/MetalWrap.h"

namespace Veyr {

using namespace MacPlatform;

namespace {

// Clip z from [-w, w], which the cameras' projections produce, to the [0, w] the GPU expects.
const glm::mat4 kDepthCorrection(glm::vec4(1, 0, 0, 0), glm::vec4(0, 1, 0, 0), glm::vec4(0, 0, 0.5f, 0),
                                 glm::vec4(0, 0, 0.5f, 1));

GpuLoadAction gpuLoadAction(LoadAction action)
{
    switch (action) {
    case LoadAction::Discard:
        return GpuLoadAction::DontCare;
    case LoadAction::Clear:
        return GpuLoadAction::Clear;
    case LoadAction::Load:
        return GpuLoadAction::Load;
    }
    Details::ThrowStream("Unknown load action: ") << stringForEnumImpl(action);
}

struct Viewport {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Viewport& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
    bool operator!=(const Viewport& o) const { return !(*this == o); }
};

// Camera rectangles count from the bottom-left corner of the target, the GPU's viewports from
// the top-left.
Viewport viewportOf(const ICamera& camera, int width, int height)
{
    if (!camera.viewport)
        return {0, 0, width, height};
    const Rect<int>& r = *camera.viewport;
    // Flips the y axis: on a target 1000 high, a rectangle from y0 = 100 to y1 = 400 starts at
    // 1000 - 400 = 600 from the top and stays 300 high.
    return {r.x0, height - r.y1, r.x1 - r.x0, r.y1 - r.y0};
}

// Ends the encoding on every way out of its scope: an encoder that is never ended leaves its
// command buffer unusable.
class EndEncodingGuard {
public:
    explicit EndEncodingGuard(GpuRenderEncoder& encoder) : encoder_(encoder) {}
    EndEncodingGuard(const EndEncodingGuard&) = delete;
    EndEncodingGuard& operator=(const EndEncodingGuard&) = delete;
    ~EndEncodingGuard() { encoder_.endEncoding(); }

private:
    GpuRenderEncoder& encoder_;
};

// Replaces the target's depth texture only once the new one exists, so a failure leaves the old
// one in place. Private storage suits it because only the GPU touches the contents.
void makeDepthTexture(MetalRenderTarget& target, GpuDevice& device, uint32_t width, uint32_t height)
{
    GpuTextureDescription description = describeFlatTexture(GpuPixelFormat::Depth32Float, width, height, false);
    description.storage = GpuStorage::Private;
    description.usage |= GpuUsage::renderTarget;
    MacRef<GpuTexture> texture = adoptNotNull(device.makeTexture(description));
    target.depthTexture = std::move(texture);
}

} // namespace

// The target is copied into the base, not moved, because the cast reads it again right after. The
// queue is retained, but the device is a plain pointer that must outlive the pass.
MetalRenderPass::MetalRenderPass(std::shared_ptr<IRenderTarget> target, GpuDevice* device,
                                 GpuCommandQueue* commandQueue)
    : IRenderPass(target), metalTarget_(dynamic_cast<MetalRenderTarget*>(target.get())),
      commandQueue_(retainMacObject(commandQueue)), device_(device)
{
    if (metalTarget_ == nullptr)
        throwNullErr("MetalRenderTarget");
    if (!commandQueue_)
        throwNullErr("GpuCommandQueue");
    if (device_ == nullptr)
        throwNullErr("GpuDevice");
}

// Records the whole frame into one command buffer and commits it without waiting for the GPU. With
// wait set, the returned waiter blocks until that buffer completes; otherwise the result is empty.
// The checks that can fail on the frame's texture come before the encoder is made, so nothing is
// left open by them.
IRenderPass::Waiter MetalRenderPass::drawImpl(LoadAction action, bool wait)
{
    AutoreleasePool pool;
    MacRef<GpuCommandBuffer> commandBuffer = adoptNotNull(commandQueue_->makeCommandBuffer());

    GpuPassDescription pass;
    const glm::vec4 clear = target()->clearColor();
    for (int i = 0; i < 4; ++i)
        pass.clearColor[i] = clear[i];
    pass.colorLoad = gpuLoadAction(action);
    pass.colorStore = GpuStoreAction::Store;

    MetalFrame frame = metalTarget_->nextDrawable();
    if (frame.texture == nullptr)
        throwNullErr("GpuTexture");
    pass.colorTexture = frame.texture;
    const uint32_t width = frame.texture->width();
    const uint32_t height = frame.texture->height();

    // The depth texture is kept between frames and remade only when the size differs, for example
    // after the colour texture goes from 800x600 to 1024x768, since it has to cover the same area.
    if (metalTarget_->depthState &&
        (!metalTarget_->depthTexture || metalTarget_->depthTexture->width() != width ||
         metalTarget_->depthTexture->height() != height))
        makeDepthTexture(*metalTarget_, *device_, width, height);
    if (metalTarget_->depthTexture) {
        pass.depthTexture = metalTarget_->depthTexture.get();
        pass.clearDepth = 1.0;
        // Depth starts at the far value in every pass, whatever load action was asked for the
        // colour, so its contents need not be stored afterwards.
        pass.depthLoad = GpuLoadAction::Clear;
        pass.depthStore = GpuStoreAction::DontCare;
    }

    MacRef<GpuRenderEncoder> encoder = adoptNotNull(commandBuffer->makeRenderEncoder(pass));
    {
        // Declared in an inner block so that encoding ends before the present and commit below;
        // Metal does not accept a commit while an encoder is still open.
        EndEncodingGuard endEncoding(*encoder);

        encoder->setCullMode(GpuCullMode::Back);
        if (metalTarget_->depthState)
            encoder->setDepthState(metalTarget_->depthState.get());

        const int w = static_cast<int>(width);
        const int h = static_cast<int>(height);
        // These values carry over from item to item until another camera replaces them. Entities
        // ahead of the first camera are drawn with the identity matrix and all layers.
        glm::mat4 viewProjection(1.f);
        uint32_t layerMask = ~0u;
        // Metal's default viewport covers the whole attachment, so a camera without a rectangle of
        // its own needs no call at first.
        Viewport current{0, 0, w, h};
        for (const DrawItem& item : items()) {
            if (item.camera) {
                const ICamera& camera = *item.camera;
                const Viewport viewport = viewportOf(camera, w, h);
                if (viewport != current) {
                    GpuViewport gpu;
                    gpu.originX = viewport.x;
                    gpu.originY = viewport.y;
                    gpu.width = viewport.width;
                    gpu.height = viewport.height;
                    gpu.nearDepth = 0.0;
                    gpu.farDepth = 1.0;
                    encoder->setViewport(gpu);
                    current = viewport;
                }
                // A viewport of zero height gives an aspect of 0 instead of a division by zero.
                const float aspect = viewport.height != 0
                                         ? static_cast<float>(viewport.width) / static_cast<float>(viewport.height)
                                         : 0.f;
                // Applied right to left: view, projection, then depth. With w = 1, a projected z
                // of -1 becomes 0, 0 becomes 0.5 and 1 stays 1.
                viewProjection = kDepthCorrection * camera.getProjectionMatrix(aspect) * camera.view;
                layerMask = camera.layerMask;
            }
            // Checked after the camera, so an item that has both draws its entity with its own
            // camera.
            if (item.entity)
                drawMetalEntity(*item.entity, *metalTarget_, *device_, *encoder, glm::mat4(1.f), viewProjection,
                                layerMask);
        }
    }

    // The present has to be scheduled before the commit, after which the buffer takes no more
    // work. A frame without a drawable skips it.
    if (frame.drawable)
        commandBuffer->present(frame.drawable.get());
    commandBuffer->commit();
    if (!wait)
        return nullptr;

    // The waiter may run after the pass and its target are gone: it holds the interval tracker
    // and the target's interval as this frame found it, never the pass. The frame's time is on
    // the monotonic clock, as the macOS compositor reads it, carried in the system-clock type the
    // timing shares with the other platforms.
    return [timer = frameTimer(), interval = metalTarget_->frameInterval,
            commandBuffer = std::shared_ptr<GpuCommandBuffer>(commandBuffer.release(), CFReleaser())]() mutable {
        AutoreleasePool waitPool;
        // The first call waits and lets the buffer go; a repeated call finds it empty and only
        // reports the timing.
        if (commandBuffer) {
            commandBuffer->waitUntilCompleted();
            commandBuffer.reset();
        }
        const std::chrono::system_clock::time_point now(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::steady_clock::now().time_since_epoch()));
        // A non-zero interval from the target wins; zero means it has none, and the interval is
        // then worked out from the frame timer.
        return VSyncTimingInfo{now, interval.count() != 0 ? interval : frameIntervalOf(*timer, now)};
    };
}

// The target must already be owned by a shared pointer, or shared_from_this throws.
std::unique_ptr<IRenderPass> makeMetalRenderPass(IRenderTarget& target, GpuDevice* device,
                                                 GpuCommandQueue* commandQueue)
{
    return std::make_unique<MetalRenderPass>(target.shared_from_this(), device, commandQueue);
}

} // namespace Veyr
