// The window back buffer's frames and the frame period read from the display.
#include "render/metal/MetalWindowedBackbuffer.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "common/macos/GuiThread.h"
#include "render/metal/MetalRenderPass.h"
#include "render/metal/MetalWrap.h"

#include <cmath>

namespace Veyr {

using namespace MacPlatform;

namespace {

constexpr auto kIntervalRefresh = std::chrono::nanoseconds(3'000'000'000);

// The refresh rate of the display the view's window is on. Main thread only.
double displayRefreshRate(const HostView& view)
{
    // A window on no screen asks about the empty rectangle, which no display covers.
    const Optional<MacRect> screen = view.windowScreenFrame();
    const MacRect frame = screen ? *screen : MacRect{};
    uint32_t display = 0;
    uint32_t count = 0;
    if (const int32_t error = Displays::displaysWithRect(frame, 1, &display, &count); error != 0)
        Details::ThrowStream("CGGetDisplaysWithRect: ") << error;
    if (count != 1)
        Details::ThrowStream("No display for window");
    MacRef<MacDisplayMode> mode = adoptNotNull(Displays::copyDisplayMode(display));
    return mode->refreshRate();
}

} // namespace

std::chrono::microseconds frameIntervalOfRate(double hertz)
{
    // No display refreshes less than once an hour: 0, a negative or not-a-number rate, and the
    // tiny ones whose interval would not fit the count, are no rate; 0 has the pass time its
    // frames itself. An infinite rate would give 0 as well.
    if (!(std::isfinite(hertz) && hertz > 1.0 / 3600.0))
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<int64_t>(1.0 / hertz * 1'000'000));
}

MetalWindowedBackbuffer::MetalWindowedBackbuffer(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size,
                                                 VeyrMetalViewPtr view, GpuDevice* device,
                                                 GpuCommandQueue* commandQueue, const RenderTargetOptions& options)
    : IRenderTarget(std::move(backend), size, false),
      MetalRenderTarget(*NotNull<GpuDevice*>(device), options), view_(std::move(view)), device_(device),
      commandQueue_(commandQueue)
{
    if (!view_)
        throwNullErr("VeyrMetalView");
}

// The view goes first, on the main thread where the system may still call it; then the
// depth objects and pipelines of the Metal part, then the target.
MetalWindowedBackbuffer::~MetalWindowedBackbuffer() = default;

std::unique_ptr<IRenderPass> MetalWindowedBackbuffer::createRenderPassImpl()
{
    return makeMetalRenderPass(*this, device_, commandQueue_);
}

MetalFrame MetalWindowedBackbuffer::nextDrawable()
{
    MetalLayer* layer = view_->metalLayer();
    if (layer == nullptr)
        throwNullErr("MetalLayer");
    MacRef<GpuDrawable> drawable = adoptNotNull(layer->nextDrawable());
    GpuTexture* texture = drawable->texture();
    if (texture == nullptr)
        throwNullErr("GpuTexture");
    if (std::chrono::steady_clock::now() - lastIntervalUpdate_ > kIntervalRefresh)
        updateFrameInterval();
    return {texture, std::move(drawable)};
}

void MetalWindowedBackbuffer::updateFrameInterval()
{
    lastIntervalUpdate_ = std::chrono::steady_clock::now();
    std::chrono::microseconds interval{0};
    runOnGuiThread(
        [&] {
            // Nothing may leave a main-thread job: a throw there ends the process.
            try {
                interval = frameIntervalOfRate(displayRefreshRate(*view_->hostView()));
            } catch (...) {
                Log(LogLevel::Error) << "Unable to get refresh rate of window: " << CurrentExceptionMessage();
                interval = std::chrono::microseconds(0);
            }
        },
        true);
    if (interval != frameInterval) {
        frameInterval = interval;
        Log(LogLevel::Debug) << "Metal refresh rate: " << interval.count();
    }
}

} // namespace Veyr
