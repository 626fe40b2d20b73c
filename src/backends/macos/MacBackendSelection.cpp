// The macOS bodies of the four functions that choose and build a backend: Metal or Apple
// OpenGL, as the requested APIs and the RENDER_DISABLE_* keys allow. They catch nothing: a
// factory's exception leaves the selection, and only an empty result tries the next candidate.
#include "backends/BackendSearchLog.h"
#include "backends/macos/MacBackendCandidates.h"
#include "common/Config.h"
#include "common/Localization.h"
#include "common/Log.h"
#include "render/HmdDisplayInfo.h"
#include "render/RenderingBackend.h"
#include "render/WindowCreateParams.h"

#include <sstream>
#include <utility>

#ifndef VEYR_PLATFORM_MACOS
#error "the macOS backend selection belongs to the macOS flavour only"
#endif

namespace Veyr {

namespace {

using Shared = std::shared_ptr<IRenderingBackend>;

// An entry not (yet) filled makes nothing; a uniquely owned backend comes back shared, its
// weak self-reference set on the way.
template <class Entry, class... Args>
Shared make(const Entry& entry, Args&&... args)
{
    if (!entry)
        return nullptr;
    return Shared(entry(std::forward<Args>(args)...));
}

bool metalAllowed(FlagSet<GraphicsAPI> apis)
{
    return apis.contains(GraphicsAPI::Metal) && !Config<ConfigKeys::disableMetal>::value();
}

bool openGLAllowed(FlagSet<GraphicsAPI> apis)
{
    return apis.contains(GraphicsAPI::OpenGL) && !Config<ConfigKeys::disableOpenGL>::value();
}

} // namespace

Shared IRenderingBackend::createBackendFromExistingContext(AppLifecycleManager& lifecycle,
                                                           const Veyr_CompositorTexture& texture)
{
    const MacBackendCandidates& candidates = macBackendCandidates();
    // The texture's API alone decides: the other API's factory is never asked.
    switch (texture.graphicsAPI) {
    case Veyr_GraphicsAPI_OpenGL:
        if (Config<ConfigKeys::disableOpenGL>::value()) {
            Log(LogLevel::Error) << "Submission texture is OpenGL but OpenGL is disabled by config";
            return nullptr;
        }
        return make(candidates.makeAppleGLBorrowedBackend, lifecycle, texture);
    case Veyr_GraphicsAPI_Metal:
        if (Config<ConfigKeys::disableMetal>::value()) {
            Log(LogLevel::Error) << "Submission texture is Metal but Metal is disabled by config";
            return nullptr;
        }
        return make(candidates.makeMetalBorrowedBackend, lifecycle, texture);
    case Veyr_GraphicsAPI_Vulkan:
        // There is no Vulkan backend here; only a configuration that ruled it out says so.
        if (Config<ConfigKeys::disableVulkan>::value())
            Log(LogLevel::Error) << "Submission texture is Vulkan but Vulkan is disabled by config";
        return nullptr;
    default:
        return nullptr;
    }
}

Shared IRenderingBackend::createHMDBackend(AppLifecycleManager& lifecycle, const LocalizedString& title,
                                           FlagSet<DisplayMode> modes, FlagSet<GraphicsAPI> apis, bool force,
                                           const RenderTargetOptions& options)
{
    const MacBackendCandidates& candidates = macBackendCandidates();
    BackendSearchLog log;
    log.first() << "[RNDR] " << (force ? "Forcibly a" : "A") << "cquiring rendering backend ("
                << static_cast<unsigned long long>(modes.mask()) << ", "
                << static_cast<unsigned long long>(apis.mask()) << ")...";

    const bool openGL = openGLAllowed(apis);
    const bool metal = metalAllowed(apis);
    // Read for the APIs asked for, as on every platform; no such backend exists here.
    if (apis.contains(GraphicsAPI::DirectX))
        (void)Config<ConfigKeys::disableDX11>::value();
    if (apis.contains(GraphicsAPI::Vulkan))
        (void)Config<ConfigKeys::disableVulkan>::value();

    Shared result;
    bool done = false;
    if (modes.contains(DisplayMode::Direct)) {
        // No direct-mode backend on macOS.
        (void)Config<ConfigKeys::renderDisableDrm>::value();
    }
    if (modes.contains(DisplayMode::Extended)) {
        std::unique_ptr<IWindow> window;
        if (candidates.createOnExtendedHMD)
            window = candidates.createOnExtendedHMD(
                title, veyr0HMDDisplayInfo(), [&log](LogLevel level) -> std::ostream& { return log.line(level); });
        if (window) {
            log.line(LogLevel::Debug) << "Extended display found";
            if (metal) {
                result = make(candidates.makeMetalExtendedBackend, lifecycle, std::move(window), options);
                done = true;
            } else if (openGL) {
                result = make(candidates.makeAppleGLExtendedBackend, lifecycle, std::move(window));
                done = static_cast<bool>(result);
            }
        } else {
            log.line(LogLevel::Debug) << "No extended display found";
        }
        if (!done)
            (void)Config<ConfigKeys::renderDisableDrm>::value();
        // A window no backend took is destroyed here, before the selection returns.
    } else {
        log.line(LogLevel::Debug) << "Not searching for extended displays";
    }

    if (!result)
        log.line(LogLevel::Warning) << "No suitable backend found";
    return result;
}

Shared IRenderingBackend::createWindowedBackend(AppLifecycleManager& lifecycle, const WindowCreateParams& params,
                                                Optional<AdapterId>, FlagSet<GraphicsAPI> apis,
                                                const RenderTargetOptions& options)
{
    const MacBackendCandidates& candidates = macBackendCandidates();
    if (metalAllowed(apis))
        if (Shared b = make(candidates.makeMetalWindowedBackend, lifecycle, params, options))
            return b;
    // The OpenGL backend takes no render-target options.
    if (openGLAllowed(apis))
        if (Shared b = make(candidates.makeAppleGLWindowedBackend, lifecycle, params))
            return b;
    return nullptr;
}

Shared IRenderingBackend::createWindowedBackend(AppLifecycleManager& lifecycle, const WindowCreateParams& params,
                                                FlagSet<GraphicsAPI> apis, const RenderTargetOptions& options)
{
    return createWindowedBackend(lifecycle, params, Optional<AdapterId>(), apis, options);
}

Shared IRenderingBackend::createNoDisplayBackend(AppLifecycleManager& lifecycle, const AdapterId&,
                                                 FlagSet<GraphicsAPI> apis)
{
    const MacBackendCandidates& candidates = macBackendCandidates();
    if (metalAllowed(apis))
        if (Shared b = make(candidates.makeMetalNoDisplayBackend, lifecycle))
            return b;
    if (apis.contains(GraphicsAPI::Vulkan))
        (void)Config<ConfigKeys::disableVulkan>::value();
    if (openGLAllowed(apis))
        if (Shared b = make(candidates.makeAppleGLNoDisplayBackend, lifecycle))
            return b;
    return nullptr;
}

} // namespace Veyr
