// The concrete factories the Linux backend searches try, gathered in one table: the X display
// connection, the Vulkan backends of both X units, the OpenGL backends on EGL, EGL on DRM and
// GLX, and the extended-display probe. Tests replace entries to watch the searches' order.
#pragma once

#include "render/AdapterId.h"
#include "render/HmdDisplayInfo.h"
#include "render/RenderEnums.h"
#include "render/Window.h"

#include <VeyrClient.h>

#include <functional>
#include <memory>
#include <string>

namespace Veyr {

class AppLifecycleManager;
class IRenderingBackend;
class LocalizedString;
class XDisplay;
struct WindowCreateParams;

// Each entry returns empty when it cannot make its backend (having logged why) and may throw,
// which ends the search. Change the table only while no search runs (at start-up, in tests).
struct BackendCandidates {
    using Shared = std::shared_ptr<IRenderingBackend>;
    using Unique = std::unique_ptr<IRenderingBackend>;
    using Display = std::shared_ptr<XDisplay>;

    // Empty without an X server, after a Debug line "No X display available.".
    std::function<Display()> connectToX;

    std::function<Shared(AppLifecycleManager&, const Veyr_CompositorTexture&)> makeVulkanBorrowedBackend_Xcb;
    std::function<Shared(AppLifecycleManager&, const Veyr_CompositorTexture&)> makeVulkanBorrowedBackend_Xlib;
    std::function<Shared(AppLifecycleManager&, const Display&, const HmdDisplayInfo&)> makeVulkanHMDBackend_Xcb;
    std::function<Shared(AppLifecycleManager&, const Display&, const HmdDisplayInfo&)> makeVulkanHMDBackend_Xlib;
    std::function<Shared(AppLifecycleManager&, const Display&, const HmdDisplayInfo&)> makeVulkanExtendedBackend_Xcb;
    std::function<Shared(AppLifecycleManager&, const Display&, const HmdDisplayInfo&)> makeVulkanExtendedBackend_Xlib;
    // The last argument asks for a fullscreen window.
    std::function<Shared(AppLifecycleManager&, const Display&, const WindowCreateParams&, bool)>
        makeVulkanWindowedBackend_Xcb;
    std::function<Shared(AppLifecycleManager&, const Display&, const WindowCreateParams&, bool)>
        makeVulkanWindowedBackend_Xlib;
    std::function<Shared(AppLifecycleManager&, const AdapterId&)> makeVulkanNoDisplayBackend_Xcb;
    std::function<Shared(AppLifecycleManager&, const AdapterId&)> makeVulkanNoDisplayBackend_Xlib;

    std::function<Unique(AppLifecycleManager&, const HmdDisplayInfo&, BackendType)> makeEGLDRMBackend;
    std::function<Unique(AppLifecycleManager&, const Display&, const std::string&, const HmdDisplayInfo&)>
        makeEGLXExtendedBackend;
    std::function<Unique(AppLifecycleManager&, const Display&, const std::string&, const HmdDisplayInfo&)>
        makeGLXExtendedBackend;
    std::function<Unique(AppLifecycleManager&, const Display&, const WindowCreateParams&)> makeEGLXBackend;
    std::function<Unique(AppLifecycleManager&, const Display&, const WindowCreateParams&)> makeGLXBackend;
    std::function<Unique(AppLifecycleManager&)> makeEGLNoDisplayBackend;

    // The extended-display probe of the headset search (IWindow::createOnExtendedHMD).
    std::function<std::unique_ptr<IWindow>(const LocalizedString&, const HmdDisplayInfo&, IWindow::LogCallback)>
        createOnExtendedHMD;

    // The table as this build makes it.
    static BackendCandidates defaults();
};

// The process-wide table the searches read.
BackendCandidates& backendCandidates();

} // namespace Veyr
