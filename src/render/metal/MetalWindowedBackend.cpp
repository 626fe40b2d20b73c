// The windowed Metal backend: its view made and installed on the main thread, handed to the back
// buffer once; and the factories of its windowed and extended-display forms.
#include "render/metal/MetalWindowedBackend.h"

#include "common/Log.h"
#include "common/SysErr.h"
#include "common/macos/GuiThread.h"
#include "render/Window.h"
#include "render/metal/MetalViewHost.h"
#include "render/metal/MetalWindowedBackbuffer.h"
#include "render/metal/MetalWrap.h"

#include <cmath>

namespace Veyr {

using namespace MacPlatform;

struct MetalWindowedBackend::Parts {
    MetalBackend::Construction construction;
    VeyrMetalViewPtr view;
};

MetalWindowedBackend::Parts MetalWindowedBackend::build(std::unique_ptr<IWindow> window)
{
    Parts parts;
    parts.construction.device = adoptNotNull(Gpu::makeDefaultDevice());
    parts.construction.type = BackendType::NonHMD;
    // The window its handle names is found here, not in the main loop's job, where a failure
    // would end the process.
    const MacRef<MacWindow> nativeWindow =
        adoptMacObject(window ? WindowSystem::adoptNativeWindow(window->nativeHandleApple()) : nullptr);
    if (!nativeWindow)
        throwNullErr("MacWindow");
    runOnGuiThread(
        [&] {
            parts.construction.window = std::move(window);
            parts.view = VeyrMetalViewPtr(new VeyrMetalView(parts.construction.device.get()));
            MetalViews::setContentView(nativeWindow.get(), parts.view->hostView());
        },
        true);
    return parts;
}

MetalWindowedBackend::MetalWindowedBackend(AppLifecycleManager& lifecycle, std::unique_ptr<IWindow> window,
                                           const RenderTargetOptions& options)
    : MetalWindowedBackend(lifecycle, build(std::move(window)), options)
{
}

MetalWindowedBackend::MetalWindowedBackend(AppLifecycleManager& lifecycle, Parts parts,
                                           const RenderTargetOptions& options)
    : MetalBackend(lifecycle, std::move(parts.construction)), view_(std::move(parts.view)), options_(options)
{
}

// The view goes on the main thread, where the system may still call it, before the device it
// was made for.
MetalWindowedBackend::~MetalWindowedBackend() = default;

std::shared_ptr<IRenderTarget> MetalWindowedBackend::createBackbufferImpl()
{
    if (!view_)
        throwNullErr("VeyrMetalView");
    glm::ivec2 size{0, 0};
    runOnGuiThread(
        [&] {
            HostView* view = view_->hostView();
            const MacSize backing = view->convertSizeToBacking(view->bounds().size);
            size = {static_cast<int>(backing.width), static_cast<int>(backing.height)};
        },
        true);
    VeyrMetalViewPtr view = std::move(view_);
    auto backbuffer = std::make_shared<MetalWindowedBackbuffer>(shared_from_this(), size, std::move(view), device(),
                                                                commandQueue(), options_);
    backbuffer->updateFrameInterval();
    return backbuffer;
}

std::shared_ptr<IRenderingBackend> makeMetalWindowedBackend(AppLifecycleManager& lifecycle,
                                                            const WindowCreateParams& params,
                                                            const RenderTargetOptions& options)
{
    return makeMetalExtendedBackend(lifecycle, IWindow::create(params), options);
}

std::shared_ptr<IRenderingBackend> makeMetalExtendedBackend(AppLifecycleManager& lifecycle,
                                                            std::unique_ptr<IWindow> window,
                                                            const RenderTargetOptions& options)
{
    // The fallback of IWindow::create has no native window: refused before any main-loop job,
    // empty as other refusals are, so that the selection goes on to its next candidate.
    if (window && !window->nativeHandleApple()) {
        Log(LogLevel::Error) << "No native window passed to MetalWindowedBackend";
        return nullptr;
    }
    return std::make_shared<MetalWindowedBackend>(lifecycle, std::move(window), options);
}

} // namespace Veyr
