// The OpenGL backend on an Xlib window through GLX, and the two factories that make it.
#pragma once

#include "common/Exclusive.h"
#include "render/opengl/BackendOGL.h"

#include <memory>
#include <mutex>
#include <string>

// Xlib's macros (None, Bool, Status, ...) would break the headers above: X comes last.
#include "platform/linux/XlibWindow.h"

#include <GL/glx.h>

namespace Veyr {

class AppLifecycleManager;
struct HmdDisplayInfo;
struct WindowCreateParams;

// A window on the desktop for the application's frames: BackendType NonHMD. Empty when display
// is empty or no window could be made; every other failure (no double-buffered RGBA visual, no
// context, GL set-up) is thrown to the caller. The display moves into the window.
std::unique_ptr<IRenderingBackend> makeGLXBackend(AppLifecycleManager& alm, std::shared_ptr<XDisplay> display,
                                                  const WindowCreateParams& params);
// The same on a full-screen window of the headset display's size: BackendType Extended.
std::unique_ptr<IRenderingBackend> makeGLXExtendedBackend(AppLifecycleManager& alm,
                                                          std::shared_ptr<XDisplay> display,
                                                          const std::string& title, const HmdDisplayInfo& hmd);

// Owns its window (through the backend core) and one direct GLX context on it. The window's
// event thread shares the display connection, so every GLX call is made under the window's
// xData() lock. Used by one thread at a time, as every OpenGL backend; the constructor throws
// the null-pointer error for a null visual or context and passes initGL's failures on.
class GLXBackend : public Backend_OGL {
public:
    // visual: the one the window was made with; borrowed, only read here.
    GLXBackend(AppLifecycleManager& alm, BackendType type, std::unique_ptr<XlibWindow> window, XVisualInfo* visual);
    // Releases the programs, then the context (from this thread, then destroyed), before the
    // window and its event thread go.
    ~GLXBackend() override;

    // Throws once the display lost its server; on a window another client destroyed, makes the
    // context current without a drawable.
    void platformMakeCurrent() override;
    void platformClearCurrent() const override;
    // glXSwapBuffers has no way to wait for the vertical sync: always an empty function. Presents
    // nothing once the display lost its server or the window was destroyed.
    std::function<std::chrono::system_clock::time_point()> platformPresentBackbuffer() override;
    void platformFillCompositorTexture(Veyr_GLTexture& texture) override;
    // Throws "GLX Not implemented".
    PlatformSharedRenderTexture platformCreateSharedRenderTexture(GlContext& gl, glm::ivec2 size,
                                                                  SharedTextureAccess access,
                                                                  const RenderTargetOptions& options,
                                                                  const TextureSharingOptions& sharing) override;
    // The import every Linux variant shares (importSharedRenderTexture).
    PlatformSharedRenderTexture platformGetSharedRenderTexture(GlContext& gl, RenderTextureId id,
                                                               SharedTextureAccess access,
                                                               const RenderTargetOptions& options) override;

private:
    // The context's owner. A member rather than destructor code so that a construction that
    // fails after the context exists (initGL) still destroys it; members go before the backend
    // core, so the window and its connection are still there.
    class Context {
    public:
        explicit Context(Exclusive<XlibData, std::mutex>& xData) : xData_(&xData) {}
        ~Context();
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

        GLXContext get() const { return context_; }
        void reset(GLXContext context) { context_ = context; }

    private:
        Exclusive<XlibData, std::mutex>* xData_;
        GLXContext context_ = nullptr;
    };

    Exclusive<XlibData, std::mutex>* xData_;
    Context context_;
};

} // namespace Veyr
