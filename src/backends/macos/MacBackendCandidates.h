// The concrete factories the macOS backend selection chooses between: the Metal backend's and
// the Apple OpenGL backend's, and the search for the headset's screen. One table, so that the
// selection's order and its configuration keys can be checked without a GPU.
#pragma once

#include "render/HmdDisplayInfo.h"
#include "render/RenderTarget.h"
#include "render/Window.h"

#include <VeyrClient.h>

#include <functional>
#include <memory>

namespace Veyr {

class AppLifecycleManager;
class IRenderingBackend;
class LocalizedString;
struct WindowCreateParams;

// Each entry returns empty when it cannot make its backend and throws on failure, which ends
// the selection. An entry left empty makes nothing. Change the table only while no selection
// runs (at start-up, in tests).
struct MacBackendCandidates {
    using Shared = std::shared_ptr<IRenderingBackend>;
    using Unique = std::unique_ptr<IRenderingBackend>;

    std::function<Shared(AppLifecycleManager&, const Veyr_CompositorTexture&)> makeMetalBorrowedBackend;
    std::function<Shared(AppLifecycleManager&, const WindowCreateParams&, const RenderTargetOptions&)>
        makeMetalWindowedBackend;
    std::function<Shared(AppLifecycleManager&, std::unique_ptr<IWindow>, const RenderTargetOptions&)>
        makeMetalExtendedBackend;
    std::function<Shared(AppLifecycleManager&)> makeMetalNoDisplayBackend;

    std::function<Unique(AppLifecycleManager&, const Veyr_CompositorTexture&)> makeAppleGLBorrowedBackend;
    std::function<Unique(AppLifecycleManager&, const WindowCreateParams&)> makeAppleGLWindowedBackend;
    std::function<Unique(AppLifecycleManager&, std::unique_ptr<IWindow>)> makeAppleGLExtendedBackend;
    std::function<Unique(AppLifecycleManager&)> makeAppleGLNoDisplayBackend;

    // The search for a window on the headset's screen (IWindow::createOnExtendedHMD).
    std::function<std::unique_ptr<IWindow>(const LocalizedString&, const HmdDisplayInfo&, IWindow::LogCallback)>
        createOnExtendedHMD;

    // The table as this build makes it.
    static MacBackendCandidates defaults();
};

// The process-wide table the selection reads.
MacBackendCandidates& macBackendCandidates();

} // namespace Veyr
