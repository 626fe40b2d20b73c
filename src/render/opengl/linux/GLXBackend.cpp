// The GLX variant of the OpenGL backend: its context on the window, the hooks and the factories.
#include "render/opengl/linux/GLXBackend.h"

#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"
#include "render/opengl/linux/GlMemoryImport.h"
#include "render/opengl/GlResource.h"
#include "platform/linux/XWindowSize.h"

#include <typeinfo>
#include <utility>

namespace Veyr {

namespace {

struct XFreeDeleter {
    void operator()(XVisualInfo* visual) const { XFree(visual); }
};
using VisualOwner = std::unique_ptr<XVisualInfo, XFreeDeleter>;

// A double-buffered RGBA visual of screen 0; no sizes are asked for, so any such visual
// will do. Null after an Error line when the server has none.
XVisualInfo* getGLXVisual(Display* display)
{
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, None};
    XVisualInfo* visual = glXChooseVisual(display, 0, attributes);
    if (!visual)
        Log(LogLevel::Error) << "No XVisual available";
    return visual;
}

XlibWindow& xlibWindowOf(IRenderingBackend& backend) { return static_cast<XlibWindow&>(*backend.getWindow()); }

// Both factories: the visual first, since the window must be made with it.
template <class MakeWindow>
std::unique_ptr<IRenderingBackend> makeBackend(AppLifecycleManager& alm, std::shared_ptr<XDisplay> display,
                                               BackendType type, glm::ivec2 size, MakeWindow&& makeWindow)
{
    if (!display)
        return nullptr;
    // Before the visual is asked for: a size X cannot hold costs the server nothing.
    if (!xWindowSizeFitsOrLog("GLXBackend", size))
        return nullptr;
    // No window of ours exists yet, so there is no Xlib data lock to take; Xlib's own locking
    // (connectToX made it thread-safe) covers other users of a shared connection.
    const VisualOwner visual(getGLXVisual(xlibDisplay(display)));
    if (!visual)
        throwNullErr(typeid(XVisualInfo*).name());
    std::unique_ptr<XlibWindow> window = makeWindow(std::move(display), *visual);
    if (!window)
        return nullptr;
    return std::make_unique<GLXBackend>(alm, type, std::move(window), visual.get());
}

} // namespace

std::unique_ptr<IRenderingBackend> makeGLXBackend(AppLifecycleManager& alm, std::shared_ptr<XDisplay> display,
                                                  const WindowCreateParams& params)
{
    return makeBackend(alm, std::move(display), BackendType::NonHMD, params.size,
                       [&params](std::shared_ptr<XDisplay> d, const XVisualInfo& visual) {
                           return XlibWindow::create(std::move(d), params, visual.visual, visual.depth, false);
                       });
}

std::unique_ptr<IRenderingBackend> makeGLXExtendedBackend(AppLifecycleManager& alm,
                                                          std::shared_ptr<XDisplay> display,
                                                          const std::string& title, const HmdDisplayInfo& hmd)
{
    return makeBackend(alm, std::move(display), BackendType::Extended, hmd.size,
                       [&](std::shared_ptr<XDisplay> d, const XVisualInfo& visual) {
                           return XlibWindow::create(std::move(d), title, hmd, visual.visual, visual.depth);
                       });
}

GLXBackend::GLXBackend(AppLifecycleManager& alm, BackendType type, std::unique_ptr<XlibWindow> window,
                       XVisualInfo* visual)
    : Backend_OGL(alm, Construction{type, false, std::move(window)}),
      xData_(&xlibWindowOf(*this).xData()), context_(*xData_)
{
    {
        const auto data = xData_->lock();
        Display* display = xlibDisplay(data->display.get());
        const char* extensions = glXQueryExtensionsString(display, xlibWindowOf(*this).screen);
        Log(LogLevel::Debug) << "GLX Extensions: " << (extensions ? extensions : "<empty>");
        context_.reset(glXCreateContext(display, visual, nullptr, True));
        if (!context_.get())
            throwNullErr(typeid(GLXContext).name());
    }
    initGL();
    // Only now: a backend whose set-up failed never had an event thread reading its window.
    xlibWindowOf(*this).startEventThread();
}

GLXBackend::~GLXBackend()
{
    // The programs need the context; it goes afterwards with context_.
    clearResources();
}

GLXBackend::Context::~Context()
{
    if (!context_)
        return;
    const auto data = xData_->lock();
    Display* display = xlibDisplay(data->display.get());
    // Only when it is ours that is current here: another backend's context on this thread
    // stays. A context still current on another thread is destroyed by GLX once released.
    if (glXGetCurrentContext() == context_)
        glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context_);
}

void GLXBackend::platformMakeCurrent()
{
    const auto data = xData_->lock();
    // A display whose server went away takes no more calls (the window reports the quit). The
    // job must not run either: its calls would reach whatever context is current on the thread,
    // another backend's or the application's, and delete that one's objects by name.
    if (xDisplayLost(data->display.get()))
        Details::ThrowStream("Unable to set GLX context: the X connection is lost");
    // A window another client destroyed is no drawable any more: Mesa's software rasteriser
    // takes the size of a drawable whose geometry the server refuses from memory it never set,
    // and draws and presents at that size. The context goes on without a drawable, so that the
    // jobs (the releases above all) still run on it.
    const bool destroyed = xlibWindowOf(*this).destroyed(*data);
    glXMakeCurrent(xlibDisplay(data->display.get()), destroyed ? None : data->window, context_.get());
}

void GLXBackend::platformClearCurrent() const
{
    const auto data = xData_->lock();
    if (xDisplayLost(data->display.get()))
        return;
    glXMakeCurrent(xlibDisplay(data->display.get()), None, nullptr);
}

std::function<std::chrono::system_clock::time_point()> GLXBackend::platformPresentBackbuffer()
{
    const auto data = xData_->lock();
    if (xDisplayLost(data->display.get()) || xlibWindowOf(*this).destroyed(*data))
        return nullptr;
    glXSwapBuffers(xlibDisplay(data->display.get()), data->window);
    return nullptr;
}

void GLXBackend::platformFillCompositorTexture(Veyr_GLTexture&) {}

Backend_OGL::PlatformSharedRenderTexture GLXBackend::platformCreateSharedRenderTexture(
    GlContext&, glm::ivec2, SharedTextureAccess, const RenderTargetOptions&, const TextureSharingOptions&)
{
    Details::ThrowStream("GLX Not implemented");
}

Backend_OGL::PlatformSharedRenderTexture GLXBackend::platformGetSharedRenderTexture(GlContext& gl, RenderTextureId id,
                                                                                    SharedTextureAccess access,
                                                                                    const RenderTargetOptions&)
{
    return importSharedRenderTexture(*this, gl, std::move(id), access);
}

} // namespace Veyr
