// Display, config, surface and context of the EGL backends.
#include "common/Log.h"
#include "render/opengl/linux/BackendOGLEGL.h"
#include "render/opengl/linux/EGLError.h"
#include "platform/linux/XDisplay.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace Veyr {

namespace {

// 8-bit red, green and blue for desktop OpenGL; the rest as the driver likes. The surface bit
// is filled in per variant.
constexpr size_t kSurfaceBitIndex = 1;
constexpr EGLint kConfigAttributes[] = {EGL_SURFACE_TYPE,    0,
                                        EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                        EGL_RED_SIZE,        8,
                                        EGL_GREEN_SIZE,      8,
                                        EGL_BLUE_SIZE,       8,
                                        EGL_ALPHA_SIZE,      EGL_DONT_CARE,
                                        EGL_DEPTH_SIZE,      EGL_DONT_CARE,
                                        EGL_STENCIL_SIZE,    EGL_DONT_CARE,
                                        EGL_NONE};
// Whatever context the driver gives for the desktop OpenGL API.
constexpr EGLint kContextAttributes[] = {EGL_NONE};
constexpr EGLint kPixelBufferAttributes[] = {EGL_WIDTH, 128, EGL_HEIGHT, 128, EGL_NONE};

} // namespace

std::string getExtensions(EGLDisplay display)
{
    const char* extensions = ::eglQueryString(display, EGL_EXTENSIONS);
    if (extensions == nullptr) {
        Log(LogLevel::Error) << "eglQueryString(" << static_cast<const void*>(display) << "): " << lastEGLError();
        return "(error)";
    }
    return extensions;
}

EGLResources initializeEGL(EGLDisplay display, EGLint surfaceBit, const EGLSurfaceMaker& makeSurface,
                           const char* const* required)
{
    if (display == EGL_NO_DISPLAY) {
        Log(LogLevel::Warning) << "Unable to get EGL display";
        return EGLResources();
    }
    // From here a failure releases what this local holds, the display's hold included.
    EGLResources resources;
    EGLint major = 0;
    EGLint minor = 0;
    if (!resources.initializeDisplay(display, &major, &minor)) {
        Log(LogLevel::Error) << "Unable to intialize egl display: " << lastEGLError();
        return EGLResources();
    }
    const std::string extensions = getExtensions(display);
    Log(LogLevel::Debug) << "EGL version " << major << '.' << minor << ": " << extensions;
    for (const char* const* name = required; name && *name; ++name) {
        if (!glCheckExtension(extensions, *name))
            Log(LogLevel::Warning) << *name << " not supported";
    }
    ::eglBindAPI(EGL_OPENGL_API);

    EGLint configAttributes[std::size(kConfigAttributes)];
    std::copy(std::begin(kConfigAttributes), std::end(kConfigAttributes), configAttributes);
    configAttributes[kSurfaceBitIndex] = surfaceBit;
    EGLConfig config = nullptr;
    EGLint count = 0;
    // The count is not looked at: without a match the null config makes the next step fail.
    if (::eglChooseConfig(display, configAttributes, &config, 1, &count) != EGL_TRUE) {
        Log(LogLevel::Error) << "eglChooseConfig: " << lastEGLError();
        return EGLResources();
    }
    if (makeSurface) {
        const char* call = makeSurface(resources, config, extensions);
        if (resources.surface == EGL_NO_SURFACE) {
            Log(LogLevel::Error) << call << ": " << lastEGLError();
            return EGLResources();
        }
    }
    resources.context = ::eglCreateContext(display, config, EGL_NO_CONTEXT, kContextAttributes);
    if (resources.context == EGL_NO_CONTEXT) {
        Log(LogLevel::Error) << "eglCreateContext: " << lastEGLError();
        return EGLResources();
    }
    return resources;
}

EGLResources setupEGL(Optional<unsigned long> xWindow, const XDisplay* xDisplay)
{
    if (xWindow) {
        // On the window's own connection rather than on one Mesa opens for the default display:
        // the present must see the connection its swap writes to fail before the swap starts,
        // and a connection of the driver's own fails unseen.
        const EGLDisplay display =
            xDisplay != nullptr ? ::eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, xlibDisplay(xDisplay), nullptr)
                                : EGL_NO_DISPLAY;
        const unsigned long window = *xWindow;
        return initializeEGL(display, EGL_WINDOW_BIT,
                             [window](EGLResources& r, EGLConfig config, const std::string&) {
                                 r.surface = ::eglCreateWindowSurface(r.display(), config,
                                                                      reinterpret_cast<EGLNativeWindowType>(uintptr_t(window)),
                                                                      nullptr);
                                 return "eglCreateWindowSurface";
                             },
                             nullptr);
    }
    const EGLDisplay display = ::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    return initializeEGL(display, EGL_PBUFFER_BIT,
                         [](EGLResources& r, EGLConfig config, const std::string&) {
                             r.surface = ::eglCreatePbufferSurface(r.display(), config, kPixelBufferAttributes);
                             return "eglCreatePbufferSurface";
                         },
                         nullptr);
}

} // namespace Veyr
