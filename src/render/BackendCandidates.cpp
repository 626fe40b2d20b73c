// The candidate table as it stands before any backend exists: every backend entry makes
// nothing, and there is no X display layer yet.
#include "render/BackendCandidates.h"

#include "common/Log.h"
#include "render/RenderingBackend.h"

namespace Veyr {

namespace {

template <class Result, class... Args>
std::function<Result(Args...)> makesNothing()
{
    return [](Args...) { return Result(); };
}

} // namespace

BackendCandidates BackendCandidates::defaults()
{
    BackendCandidates c;
    c.connectToX = []() {
        Log(LogLevel::Debug) << "No X display available.";
        return Display();
    };
    c.makeVulkanBorrowedBackend_Xcb = makesNothing<Shared, AppLifecycleManager&, const Veyr_CompositorTexture&>();
    c.makeVulkanBorrowedBackend_Xlib = makesNothing<Shared, AppLifecycleManager&, const Veyr_CompositorTexture&>();
    c.makeVulkanHMDBackend_Xcb = makesNothing<Shared, AppLifecycleManager&, const Display&, const HmdDisplayInfo&>();
    c.makeVulkanHMDBackend_Xlib = makesNothing<Shared, AppLifecycleManager&, const Display&, const HmdDisplayInfo&>();
    c.makeVulkanExtendedBackend_Xcb =
        makesNothing<Shared, AppLifecycleManager&, const Display&, const HmdDisplayInfo&>();
    c.makeVulkanExtendedBackend_Xlib =
        makesNothing<Shared, AppLifecycleManager&, const Display&, const HmdDisplayInfo&>();
    c.makeVulkanWindowedBackend_Xcb =
        makesNothing<Shared, AppLifecycleManager&, const Display&, const WindowCreateParams&, bool>();
    c.makeVulkanWindowedBackend_Xlib =
        makesNothing<Shared, AppLifecycleManager&, const Display&, const WindowCreateParams&, bool>();
    c.makeVulkanNoDisplayBackend_Xcb = makesNothing<Shared, AppLifecycleManager&, const AdapterId&>();
    c.makeVulkanNoDisplayBackend_Xlib = makesNothing<Shared, AppLifecycleManager&, const AdapterId&>();
    c.makeEGLDRMBackend = makesNothing<Unique, AppLifecycleManager&, const HmdDisplayInfo&, BackendType>();
    c.makeEGLXExtendedBackend =
        makesNothing<Unique, AppLifecycleManager&, const Display&, const std::string&, const HmdDisplayInfo&>();
    c.makeGLXExtendedBackend =
        makesNothing<Unique, AppLifecycleManager&, const Display&, const std::string&, const HmdDisplayInfo&>();
    c.makeEGLXBackend = makesNothing<Unique, AppLifecycleManager&, const Display&, const WindowCreateParams&>();
    c.makeGLXBackend = makesNothing<Unique, AppLifecycleManager&, const Display&, const WindowCreateParams&>();
    c.makeEGLNoDisplayBackend = makesNothing<Unique, AppLifecycleManager&>();
    c.createOnExtendedHMD = &IWindow::createOnExtendedHMD;
    return c;
}

BackendCandidates& backendCandidates()
{
    // Never destroyed: a search may run on another thread while the process exits.
    static BackendCandidates* const table = new BackendCandidates(BackendCandidates::defaults());
    return *table;
}

} // namespace Veyr
