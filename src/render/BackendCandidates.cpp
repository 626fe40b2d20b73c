// The candidate table: the Linux display layer's X connection, the Vulkan layer's factories and
// the OpenGL layer's EGL, EGL DRM and GLX factories.
#include "render/BackendCandidates.h"

#include "render/RenderingBackend.h"

namespace Veyr {

// Defined by the Vulkan layer, which this layer may not include (VulkanBackendFactories.h).
std::shared_ptr<IRenderingBackend> makeVulkanBorrowedBackend_Xcb(AppLifecycleManager&, const Veyr_CompositorTexture&);
std::shared_ptr<IRenderingBackend> makeVulkanBorrowedBackend_Xlib(AppLifecycleManager&, const Veyr_CompositorTexture&);
// Without a display there is no X connection to pass; these factories take the adapter to render
// on instead.
std::shared_ptr<IRenderingBackend> makeVulkanNoDisplayBackend_Xcb(AppLifecycleManager&, const AdapterId&);
std::shared_ptr<IRenderingBackend> makeVulkanNoDisplayBackend_Xlib(AppLifecycleManager&, const AdapterId&);
// These declarations repeat the definitions by hand. A different parameter list shows up as an
// unresolved symbol when linking, but on Linux the return type is not part of a plain function's
// symbol, so a change from shared_ptr to unique_ptr there would link and then go wrong at run
// time. Change both places together.
std::shared_ptr<IRenderingBackend> makeVulkanWindowedBackend_Xcb(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                                 const WindowCreateParams&, bool);
std::shared_ptr<IRenderingBackend> makeVulkanWindowedBackend_Xlib(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                                  const WindowCreateParams&, bool);
std::shared_ptr<IRenderingBackend> makeVulkanHMDBackend_Xcb(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                            const HmdDisplayInfo&);
std::shared_ptr<IRenderingBackend> makeVulkanHMDBackend_Xlib(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                             const HmdDisplayInfo&);
// Same signature as the HMD factories above, so the compiler cannot tell if the two kinds are
// swapped in the table.
std::shared_ptr<IRenderingBackend> makeVulkanExtendedBackend_Xcb(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                                 const HmdDisplayInfo&);
std::shared_ptr<IRenderingBackend> makeVulkanExtendedBackend_Xlib(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                                  const HmdDisplayInfo&);

// Defined by the OpenGL layer, which this layer may not include (BackendOGLEGL.h, EglDrmBackend.h,
// GLXBackend.h).
std::unique_ptr<IRenderingBackend> makeEGLNoDisplayBackend(AppLifecycleManager&);
// The only factory for an HMD that takes no X connection. Like the other OpenGL factories it
// returns a unique_ptr, where the Vulkan ones return a shared_ptr.
std::unique_ptr<IRenderingBackend> makeEGLDRMBackend(AppLifecycleManager&, const HmdDisplayInfo&, BackendType);
std::unique_ptr<IRenderingBackend> makeEGLXBackend(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                   const WindowCreateParams&);
// The EGL and GLX versions have the same parameters, here and for the windowed pair, so a mix-up
// between them would compile as well.
std::unique_ptr<IRenderingBackend> makeEGLXExtendedBackend(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                           const std::string&, const HmdDisplayInfo&);
std::unique_ptr<IRenderingBackend> makeGLXBackend(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                  const WindowCreateParams&);
std::unique_ptr<IRenderingBackend> makeGLXExtendedBackend(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                          const std::string&, const HmdDisplayInfo&);

// Defined by the Linux display layer, which this layer may not include (XDisplay.h).
std::shared_ptr<XDisplay> connectToX();

// Returns a fresh table by value, so a caller can change its copy without touching the one in
// backendCandidates().
BackendCandidates BackendCandidates::defaults()
{
    BackendCandidates c;
    // The Veyr:: prefix is needed: inside a member function the bare name would find the field of
    // the same name and not the function declared above. When adding a factory, declare it above
    // and set its field here.
    c.connectToX = &Veyr::connectToX;
    c.makeVulkanBorrowedBackend_Xcb = &Veyr::makeVulkanBorrowedBackend_Xcb;
    c.makeVulkanBorrowedBackend_Xlib = &Veyr::makeVulkanBorrowedBackend_Xlib;
    c.makeVulkanHMDBackend_Xcb = &Veyr::makeVulkanHMDBackend_Xcb;
    c.makeVulkanHMDBackend_Xlib = &Veyr::makeVulkanHMDBackend_Xlib;
    c.makeVulkanExtendedBackend_Xcb = &Veyr::makeVulkanExtendedBackend_Xcb;
    c.makeVulkanExtendedBackend_Xlib = &Veyr::makeVulkanExtendedBackend_Xlib;
    c.makeVulkanWindowedBackend_Xcb = &Veyr::makeVulkanWindowedBackend_Xcb;
    c.makeVulkanWindowedBackend_Xlib = &Veyr::makeVulkanWindowedBackend_Xlib;
    c.makeVulkanNoDisplayBackend_Xcb = &Veyr::makeVulkanNoDisplayBackend_Xcb;
    c.makeVulkanNoDisplayBackend_Xlib = &Veyr::makeVulkanNoDisplayBackend_Xlib;
    c.makeEGLDRMBackend = &Veyr::makeEGLDRMBackend;
    c.makeEGLXExtendedBackend = &Veyr::makeEGLXExtendedBackend;
    c.makeGLXExtendedBackend = &Veyr::makeGLXExtendedBackend;
    c.makeEGLXBackend = &Veyr::makeEGLXBackend;
    c.makeGLXBackend = &Veyr::makeGLXBackend;
    c.makeEGLNoDisplayBackend = &Veyr::makeEGLNoDisplayBackend;
    // The one entry that comes from a class and not from the declarations above.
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
