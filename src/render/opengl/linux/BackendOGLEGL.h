// The EGL variant of the OpenGL backend: headless on a pixel buffer, or on an Xlib window
// (windowed or full-screen on the headset's extended display), and its factories. The
// direct-to-headset variant on a DRM plane has its factory in EglDrmBackend.h.
#pragma once

#include "platform/linux/DrmInfo.h"
#include "render/opengl/BackendOGL.h"
#include "render/opengl/linux/EGLResources.h"

#include <glm/vec2.hpp>

#include <memory>
#include <string>

namespace Veyr {

class XDisplay;
class XlibWindow;
struct HmdDisplayInfo;
struct WindowCreateParams;

// Owns its EGL display hold, context and surface and, for a window variant, the window. Made
// only by the factories below; used by one thread at a time like every Backend_OGL. The hooks
// throw std::runtime_error with the EGL error's name.
class Backend_OGL_EGL : public Backend_OGL {
public:
    // Throws the null-pointer error when the resources lack a display, context or surface, and
    // whatever initGL throws. borrowedContext is false for every factory here.
    Backend_OGL_EGL(AppLifecycleManager& lifecycle, EGLResources resources, bool borrowedContext,
                    std::unique_ptr<IWindow> window, glm::ivec2 size, BackendType type, DrmInfo drm);
    ~Backend_OGL_EGL() override;

    // On an X window whose display lost its server, throws "Unable to set egl context: the X
    // connection is lost" without an EGL call.
    void platformMakeCurrent() override;
    // The fixed size when it has a non-zero component, else the window's content size.
    glm::ivec2 platformGetBackbufferSize() override;
    void platformClearCurrent() const override;
    // Throws "unable to swap buffers" followed by the error name. Returns no wait function; with
    // DRM state the first present of the process also warns that nothing waits for the flip.
    // Presents nothing on an X window whose display lost its server.
    std::function<std::chrono::system_clock::time_point()> platformPresentBackbuffer() override;
    void platformFillCompositorTexture(Veyr_GLTexture& texture) override;
    // Always throws: this backend makes no texture another process can open.
    PlatformSharedRenderTexture platformCreateSharedRenderTexture(GlContext& gl, glm::ivec2 size,
                                                                  SharedTextureAccess access,
                                                                  const RenderTargetOptions& options,
                                                                  const TextureSharingOptions& sharing) override;
    PlatformSharedRenderTexture platformGetSharedRenderTexture(GlContext& gl, RenderTextureId id,
                                                               SharedTextureAccess access,
                                                               const RenderTargetOptions& options) override;

protected:
    EGLResources resources_;

private:
    // Whether the surface is on an X window whose display lost its server: no EGL call goes to
    // the surface any more (the window asks to quit).
    bool xDisplayGone() const;

    glm::ivec2 size_;
    DrmInfo drm_;
    // The display of the X window the surface is on; null for a surface on no X window.
    const XDisplay* xDisplay_ = nullptr;
};

// The EGL extension list of a display; the client extensions for EGL_NO_DISPLAY. "(error)",
// after an Error line, when EGL gives none.
std::string getExtensions(EGLDisplay display);

// Display, context and surface: a window surface on the X window with that id, on the X
// platform display of xDisplay, the connection the window was made on (which must outlive the
// resources); a 128 x 128 pixel buffer on the default display without a window. Empty (the
// cause logged) on failure, also for a window without its connection.
EGLResources setupEGL(Optional<unsigned long> xWindow, const XDisplay* xDisplay = nullptr);

// Makes the surface that initializeEGL asks for: stores it into the resources and returns the
// name of the EGL call it used, for the error text.
using EGLSurfaceMaker = std::function<const char*(EGLResources&, EGLConfig, const std::string& extensions)>;

// Initialises display and makes a context on a config for surfaceBit; warns about each missing
// name of the null-terminated list required (may be null). Empty (the cause logged, the
// display's hold released) on failure.
EGLResources initializeEGL(EGLDisplay display, EGLint surfaceBit, const EGLSurfaceMaker& makeSurface,
                           const char* const* required);

// The factories: each returns an empty pointer on any failure, after one Error line starting
// with "Unable to create " (or the set-up's own line); none throws.
std::unique_ptr<IRenderingBackend> makeEGLNoDisplayBackend(AppLifecycleManager& lifecycle);
// Empty, without a log line, for an empty window.
std::unique_ptr<IRenderingBackend> makeEGLXBackend(AppLifecycleManager& lifecycle, std::unique_ptr<XlibWindow> window);
std::unique_ptr<IRenderingBackend> makeEGLXBackend(AppLifecycleManager& lifecycle, std::shared_ptr<XDisplay> display,
                                                   const WindowCreateParams& params);
// A full-screen window of the headset's size; the backend still reports NonHMD.
std::unique_ptr<IRenderingBackend> makeEGLXExtendedBackend(AppLifecycleManager& lifecycle,
                                                           std::shared_ptr<XDisplay> display,
                                                           const std::string& title, const HmdDisplayInfo& hmd);

} // namespace Veyr
