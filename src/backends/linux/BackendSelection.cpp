// The four factories that choose a backend: the candidates each tries, in order, as the
// requested APIs and the RENDER_DISABLE_* keys allow. They catch nothing: a candidate's
// exception ends the search.
#include "backends/BackendSearchLog.h"
#include "backends/linux/BackendCandidates.h"
#include "common/Config.h"
#include "common/Localization.h"
#include "common/Log.h"
#include "render/RenderingBackend.h"
#include "render/WindowCreateParams.h"

#include <sstream>

namespace Veyr {

namespace {

using Shared = std::shared_ptr<IRenderingBackend>;

// Asks a table of candidate factories one after another and returns the first backend that is not
// empty. The HMD, windowed and no-display searches first reduce the requested APIs to the allowed
// ones, then try Vulkan before OpenGL and Xcb before Xlib; the HMD search does so once per display
// mode. A submitted texture is instead matched by its own API. The HMD and windowed searches hand
// one lazily opened X connection to their candidates. When every candidate comes back empty the
// caller gets null.
struct AllowedApis {
    bool openGL = false;
    bool vulkan = false;
};

// A key is read only for an API that was asked for, OpenGL first.
AllowedApis allowedApis(FlagSet<GraphicsAPI> apis)
{
    // An API that was not asked for keeps its false default: a request for Vulkan alone gives
    // openGL = false whatever disableOpenGL holds.
    AllowedApis allowed;
    if (apis.contains(GraphicsAPI::OpenGL))
        allowed.openGL = !Config<ConfigKeys::disableOpenGL>::value();
    if (apis.contains(GraphicsAPI::Vulkan))
        allowed.vulkan = !Config<ConfigKeys::disableVulkan>::value();
    return allowed;
}

// Opens the X display the first time a candidate needs it and hands the same (possibly empty)
// connection to every later one.
class LazyDisplay {
public:
    // The reference points into this object, so it must not outlive the search that owns the
    // LazyDisplay.
    const BackendCandidates::Display& get()
    {
        if (!opened_) {
            display_ = backendCandidates().connectToX();
            // Set only after connectToX returns: an empty connection counts as opened and is not
            // tried again, while an exception leaves the flag false.
            opened_ = true;
        }
        return display_;
    }

private:
    // Kept apart from display_ because an empty display is a valid answer; testing display_ itself
    // would reconnect for each candidate when X is absent.
    bool opened_ = false;
    BackendCandidates::Display display_;
};

} // namespace

// Reads just the key of the texture's own API, and never falls back to the other API.
Shared IRenderingBackend::createBackendFromExistingContext(AppLifecycleManager& lifecycle,
                                                           const Veyr_CompositorTexture& texture)
{
    const BackendCandidates& candidates = backendCandidates();
    switch (texture.graphicsAPI) {
    case Veyr_GraphicsAPI_Vulkan:
        if (Config<ConfigKeys::disableVulkan>::value()) {
            Log(LogLevel::Error) << "Submission texture is Vulkan but Vulkan is disabled by config";
            return nullptr;
        }
        if (Shared backend = candidates.makeVulkanBorrowedBackend_Xcb(lifecycle, texture))
            return backend;
        // The last candidate, so its result is returned as it is, empty or not.
        return candidates.makeVulkanBorrowedBackend_Xlib(lifecycle, texture);
    case Veyr_GraphicsAPI_OpenGL:
        // There is no borrowed OpenGL backend on this platform.
        if (Config<ConfigKeys::disableOpenGL>::value())
            Log(LogLevel::Error) << "Submission texture is OpenGL but OpenGL is disabled by config";
        else
            Log(LogLevel::Error) << "No suitable gl borrowed backend";
        return nullptr;
    default:
        return nullptr;
    }
}

// Direct mode is searched to its end before Extended, so with both modes set an Extended candidate
// is reached only after each permitted Direct one came back empty.
Shared IRenderingBackend::createHMDBackend(AppLifecycleManager& lifecycle, const LocalizedString& title,
                                           FlagSet<DisplayMode> modes, FlagSet<GraphicsAPI> apis, bool force,
                                           const RenderTargetOptions&)
{
    const BackendCandidates& candidates = backendCandidates();
    BackendSearchLog log;
    log.first() << "[RNDR] " << (force ? "Forcibly a" : "A") << "cquiring rendering backend ("
                << static_cast<unsigned long long>(modes.mask()) << ", "
                << static_cast<unsigned long long>(apis.mask()) << ")...";

    const AllowedApis allowed = allowedApis(apis);
    const HmdDisplayInfo info = veyr0HMDDisplayInfo();
    // Nothing connects yet. A Direct search with OpenGL alone goes straight to the DRM candidate,
    // which takes no display, so no connection is opened here.
    LazyDisplay display;

    if (modes.contains(DisplayMode::Direct)) {
        if (allowed.vulkan) {
            if (Shared b = candidates.makeVulkanHMDBackend_Xcb(lifecycle, display.get(), info))
                return b;
            if (Shared b = candidates.makeVulkanHMDBackend_Xlib(lifecycle, display.get(), info))
                return b;
        }
        // The key is read in every direct search, OpenGL allowed or not.
        const bool drmDisabled = Config<ConfigKeys::renderDisableDrm>::value();
        if (allowed.openGL && !drmDisabled)
            if (Shared b = candidates.makeEGLDRMBackend(lifecycle, info, BackendType::Direct))
                return b;
    }

    if (modes.contains(DisplayMode::Extended)) {
        if (allowed.vulkan) {
            if (Shared b = candidates.makeVulkanExtendedBackend_Xcb(lifecycle, display.get(), info))
                return b;
            if (Shared b = candidates.makeVulkanExtendedBackend_Xlib(lifecycle, display.get(), info))
                return b;
        }
        if (allowed.openGL) {
            if (Shared b = candidates.makeEGLXExtendedBackend(lifecycle, display.get(), title.text(), info))
                return b;
            if (Shared b = candidates.makeGLXExtendedBackend(lifecycle, display.get(), title.text(), info))
                return b;
        }
        {
            // The probe writes its lines into the search log; its window is not kept.
            const std::unique_ptr<IWindow> probe = candidates.createOnExtendedHMD(
                title, info, [&log](LogLevel level) -> std::ostream& { return log.line(level); });
            // Reached only when the candidates above gave nothing. The probe's outcome changes the
            // log alone: the DRM attempt below runs either way.
            log.line(LogLevel::Debug) << (probe ? "Extended display found" : "No extended display found");
        }
        // With both modes set this is the second read of the key, and the DRM candidate may be
        // asked again, now as Extended.
        const bool drmDisabled = Config<ConfigKeys::renderDisableDrm>::value();
        if (allowed.openGL && !drmDisabled)
            if (Shared b = candidates.makeEGLDRMBackend(lifecycle, info, BackendType::Extended))
                return b;
    } else {
        log.line(LogLevel::Debug) << "Not searching for extended displays";
    }

    // Each success has already returned and an exception skips this line, so the warning means
    // that no permitted candidate made a backend.
    log.line(LogLevel::Warning) << "No suitable backend found";
    return nullptr;
}

Shared IRenderingBackend::createWindowedBackend(AppLifecycleManager& lifecycle, const WindowCreateParams& params,
                                                Optional<AdapterId>, FlagSet<GraphicsAPI> apis,
                                                const RenderTargetOptions&)
{
    const BackendCandidates& candidates = backendCandidates();
    const AllowedApis allowed = allowedApis(apis);
    LazyDisplay display;

    if (allowed.vulkan) {
        if (Shared b = candidates.makeVulkanWindowedBackend_Xcb(lifecycle, display.get(), params, false))
            return b;
        if (Shared b = candidates.makeVulkanWindowedBackend_Xlib(lifecycle, display.get(), params, false))
            return b;
    }
    if (allowed.openGL) {
        // Held in a variable because it rules out two candidates, EGL on X and DRM; with it set,
        // GLX is the only OpenGL candidate left.
        const bool eglDisabled = Config<ConfigKeys::disableOpenGL_EGL>::value();
        if (!eglDisabled)
            if (Shared b = candidates.makeEGLXBackend(lifecycle, display.get(), params))
                return b;
        if (!Config<ConfigKeys::disableOpenGL_GLX>::value())
            if (Shared b = candidates.makeGLXBackend(lifecycle, display.get(), params))
                return b;
        // Short-circuiting matters here: the DRM key is read only when EGL is enabled and the X
        // candidates have failed, unlike in the HMD search.
        if (!eglDisabled && !Config<ConfigKeys::renderDisableDrm>::value())
            if (Shared b = candidates.makeEGLDRMBackend(lifecycle, veyr0HMDDisplayInfo(), BackendType::NonHMD))
                return b;
    }
    return nullptr;
}

Shared IRenderingBackend::createWindowedBackend(AppLifecycleManager& lifecycle, const WindowCreateParams& params,
                                                FlagSet<GraphicsAPI> apis, const RenderTargetOptions& options)
{
    // The empty Optional selects the overload above, so this does not call itself.
    return createWindowedBackend(lifecycle, params, Optional<AdapterId>(), apis, options);
}

// Needs no X connection from this function. The adapter reaches only the Vulkan candidates; the
// EGL one is not told which was asked for.
Shared IRenderingBackend::createNoDisplayBackend(AppLifecycleManager& lifecycle, const AdapterId& adapter,
                                                 FlagSet<GraphicsAPI> apis)
{
    const BackendCandidates& candidates = backendCandidates();
    const AllowedApis allowed = allowedApis(apis);
    if (allowed.vulkan) {
        if (Shared b = candidates.makeVulkanNoDisplayBackend_Xcb(lifecycle, adapter))
            return b;
        if (Shared b = candidates.makeVulkanNoDisplayBackend_Xlib(lifecycle, adapter))
            return b;
    }
    if (allowed.openGL)
        if (Shared b = candidates.makeEGLNoDisplayBackend(lifecycle))
            return b;
    return nullptr;
}

} // namespace Veyr
