// The Linux candidate table: the X connection of platform/linux, the Vulkan layer's factories and
// the OpenGL layer's EGL, EGL DRM and GLX factories, taken from their own headers.
#include "backends/linux/BackendCandidates.h"

#include "render/RenderingBackend.h"
#include "render/WindowCreateParams.h"
#include "render/vulkan/VulkanBackendFactories.h"

// Xlib's macros (None, Bool, Status, ...) would break the headers above: X comes last.
#include "platform/linux/XDisplay.h"
#include "render/opengl/linux/BackendOGLEGL.h"
#include "render/opengl/linux/EglDrmBackend.h"
#include "render/opengl/linux/GLXBackend.h"

namespace Veyr {

namespace {

// makeEGLXBackend also has an overload on a ready window; the table wants the one on a display.
using MakeOnDisplay = std::unique_ptr<IRenderingBackend> (*)(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                             const WindowCreateParams&);

} // namespace

BackendCandidates BackendCandidates::defaults()
{
    BackendCandidates c;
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
    c.makeEGLXBackend = static_cast<MakeOnDisplay>(&Veyr::makeEGLXBackend);
    c.makeGLXBackend = &Veyr::makeGLXBackend;
    c.makeEGLNoDisplayBackend = &Veyr::makeEGLNoDisplayBackend;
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
