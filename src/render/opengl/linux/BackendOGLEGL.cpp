// The EGL backend's hooks and the release of its EGL objects.
#include "render/opengl/linux/BackendOGLEGL.h"

#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "render/opengl/linux/EGLError.h"
#include "render/opengl/linux/EglDrmBackend.h"
#include "render/opengl/linux/GlMemoryImport.h"
#include "render/opengl/GlResource.h"

#include <typeinfo>
#include <utility>

// Last: Xlib's macros (None, Bool) clash with names of the headers above.
#include "platform/linux/XServerGone.h"
#include "platform/linux/XlibWindow.h"

namespace Veyr {

namespace {

// EGL keeps a context current on a thread after the thread has ended, and a context current
// anywhere is only marked for destruction when its backend goes: a backend used on a thread
// that ended and destroyed on another would keep its context and memory for good. So a thread
// on which one of our contexts was made current releases it when it ends.
struct ThreadEndRelease {
    EGLContext context = EGL_NO_CONTEXT; // the last of ours made current on this thread
    ~ThreadEndRelease()
    {
        // A context the application made current since is its own business.
        if (context != EGL_NO_CONTEXT && ::eglGetCurrentContext() == context)
            ::eglReleaseThread();
    }
};

thread_local ThreadEndRelease t_threadEndRelease;

} // namespace

Backend_OGL_EGL::Backend_OGL_EGL(AppLifecycleManager& lifecycle, EGLResources resources, bool borrowedContext,
                                 std::unique_ptr<IWindow> window, glm::ivec2 size, BackendType type, DrmInfo drm)
    : Backend_OGL(lifecycle, Construction{type, borrowedContext, std::move(window)}),
      resources_(std::move(resources)), size_(size), drm_(std::move(drm))
{
    if (resources_.display() == EGL_NO_DISPLAY)
        throwNullErr(typeid(EGLDisplay).name());
    if (resources_.context == EGL_NO_CONTEXT)
        throwNullErr(typeid(EGLContext).name());
    if (resources_.surface == EGL_NO_SURFACE)
        throwNullErr(typeid(EGLSurface).name());
    // The window's display outlives the surface: the window holds it and goes after the
    // resources, with the backend core.
    if (auto* xlib = dynamic_cast<XlibWindow*>(getWindow()))
        if (xlib->screen != XlibWindow::noScreen)
            xDisplay_ = xlib->display();
    initGL();
    frameInterval = drm_.framePeriod;
}

Backend_OGL_EGL::~Backend_OGL_EGL()
{
    try {
        clearResources();
    } catch (const std::exception& e) {
        Log(LogLevel::Error) << "Unable to release the GL resources of the EGL backend: " << e.what();
    }
    // A context still current on this thread would only be marked for destruction and outlive
    // the backend until the thread made another one current.
    if (::eglGetCurrentContext() == resources_.context)
        ::eglMakeCurrent(resources_.display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    // Members then go in reverse order: the DRM state, then the EGL objects; the window goes
    // with the backend core, after the surface made on it.
}

bool Backend_OGL_EGL::xDisplayGone() const { return xDisplay_ && xServerGone(xDisplay_); }

void Backend_OGL_EGL::platformMakeCurrent()
{
    // A surface whose server went away takes no more calls (the window reports the quit). The
    // job must not run either: its calls would reach whatever context is current on the thread.
    if (xDisplayGone())
        Details::ThrowStream("Unable to set egl context: the X connection is lost");
    if (::eglMakeCurrent(resources_.display(), resources_.surface, resources_.surface, resources_.context) !=
        EGL_TRUE)
        Details::ThrowStream("Unable to set egl context: ") << lastEGLError();
    t_threadEndRelease.context = resources_.context;
}

glm::ivec2 Backend_OGL_EGL::platformGetBackbufferSize()
{
    if (size_.x != 0 || size_.y != 0)
        return size_;
    return Backend_OGL::platformGetBackbufferSize();
}

void Backend_OGL_EGL::platformClearCurrent() const
{
    // EGL refuses a release that names no display, so the release names ours.
    if (::eglMakeCurrent(resources_.display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) != EGL_TRUE)
        Details::ThrowStream("Unable to clear egl context: ") << lastEGLError();
}

std::function<std::chrono::system_clock::time_point()> Backend_OGL_EGL::platformPresentBackbuffer()
{
    if (xDisplay_) {
        // Mesa's software swap on X spins for tens of seconds (about 2^32 empty requests) when
        // the connection has failed before the swap starts; one that fails during the swap's own
        // write it survives. The surface is on the window's connection, which is checked here;
        // the display's lock keeps every other thread's calls (the windows' event threads, the
        // application's) off it from the check to the end of the swap, so that nothing else can
        // meet the server's end in between.
        Display* display = xlibDisplay(xDisplay_);
        XLockDisplay(display);
        const bool gone = xServerGone(xDisplay_);
        const bool swapped = gone || ::eglSwapBuffers(resources_.display(), resources_.surface) == EGL_TRUE;
        XUnlockDisplay(display);
        if (gone)
            return nullptr;
        if (!swapped)
            Details::ThrowStream("unable to swap buffers") << lastEGLError();
    } else if (::eglSwapBuffers(resources_.display(), resources_.surface) != EGL_TRUE) {
        Details::ThrowStream("unable to swap buffers") << lastEGLError();
    }
    if (drm_.device)
        return drmPresentWait();
    return nullptr;
}

void Backend_OGL_EGL::platformFillCompositorTexture(Veyr_GLTexture&) {}

Backend_OGL::PlatformSharedRenderTexture Backend_OGL_EGL::platformCreateSharedRenderTexture(
    GlContext&, glm::ivec2, SharedTextureAccess, const RenderTargetOptions&, const TextureSharingOptions&)
{
    Details::ThrowStream("EGL Not implemented");
}

Backend_OGL::PlatformSharedRenderTexture Backend_OGL_EGL::platformGetSharedRenderTexture(
    GlContext& gl, RenderTextureId id, SharedTextureAccess access, const RenderTargetOptions&)
{
    return importSharedRenderTexture(*this, gl, std::move(id), access);
}

} // namespace Veyr
