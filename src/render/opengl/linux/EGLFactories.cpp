// The factories of the EGL backends. Each is one candidate of the backend search: it catches
// everything, logs it and answers empty, so that the search goes on to the next candidate.
#include "common/Log.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"
#include "render/opengl/linux/BackendOGLEGL.h"
// Last: Xlib's macros (None, Bool) clash with names of the headers above.
#include "platform/linux/XlibWindow.h"

#include <utility>

namespace Veyr {

// Each backend is built in two steps: setupEGL makes the display, context and surface, then these
// move into the Backend_OGL_EGL constructor, together with the window if there is one. The
// windowed and extended factories only make an XlibWindow; both end in the overload that takes a
// finished window, so the X backends share one path. The size passed on is (0, 0), which makes the
// backend ask Backend_OGL for its backbuffer size.
std::unique_ptr<IRenderingBackend> makeEGLNoDisplayBackend(AppLifecycleManager& lifecycle)
{
    try {
        EGLResources resources = setupEGL(Optional<unsigned long>());
        // setupEGL has already logged the cause, so an empty result returns without a second line.
        if (resources.display() == EGL_NO_DISPLAY)
            return nullptr;
        return std::make_unique<Backend_OGL_EGL>(lifecycle, std::move(resources), false, nullptr, glm::ivec2(0, 0),
                                                 BackendType::NonHMD, DrmInfo());
    } catch (const std::exception& e) {
        Log(LogLevel::Error) << "Unable to create EGL headless backend: " << e.what();
    } catch (...) {
        Log(LogLevel::Error) << "Unable to create EGL headless backend: unknown exception";
    }
    return nullptr;
}

std::unique_ptr<IRenderingBackend> makeEGLXBackend(AppLifecycleManager& lifecycle, std::unique_ptr<XlibWindow> window)
{
    try {
        if (!window)
            return nullptr;
        unsigned long id = 0;
        const XDisplay* display = nullptr;
        {
            // data lives only in this block, so it is let go before setupEGL and startEventThread
            // run. The raw display pointer copied out stays usable because window still holds the
            // connection.
            auto data = window->xData().lock();
            id = data->window;
            display = data->display.get().get();
        }
        // The window holds its display until after the backend's resources are gone.
        EGLResources resources = setupEGL(Optional<unsigned long>(id), display);
        if (resources.display() == EGL_NO_DISPLAY)
            return nullptr;
        // Comes after the set-up, so that a failed one returns without starting the thread, and
        // before the move below, which leaves window null.
        window->startEventThread();
        return std::make_unique<Backend_OGL_EGL>(lifecycle, std::move(resources), false, std::move(window),
                                                 glm::ivec2(0, 0), BackendType::NonHMD, DrmInfo());
    } catch (const std::exception& e) {
        Log(LogLevel::Error) << "Unable to create EGL X backend: " << e.what();
    } catch (...) {
        Log(LogLevel::Error) << "Unable to create EGL X backend: unknown exception";
    }
    return nullptr;
}

std::unique_ptr<IRenderingBackend> makeEGLXBackend(AppLifecycleManager& lifecycle, std::shared_ptr<XDisplay> display,
                                                   const WindowCreateParams& params)
{
    try {
        // The called overload catches its own exceptions, so the handlers here see only a failure
        // to make the window, and one failure gives one log line.
        return makeEGLXBackend(lifecycle, XlibWindow::create(std::move(display), params, nullptr, 0, false));
    } catch (const std::exception& e) {
        Log(LogLevel::Error) << "Unable to create EGL X windowed backend: " << e.what();
    } catch (...) {
        Log(LogLevel::Error) << "Unable to create EGL X windowed backend: unknown exception";
    }
    return nullptr;
}

std::unique_ptr<IRenderingBackend> makeEGLXExtendedBackend(AppLifecycleManager& lifecycle,
                                                           std::shared_ptr<XDisplay> display,
                                                           const std::string& title, const HmdDisplayInfo& hmd)
{
    try {
        // As in the windowed factory, what fails once the window exists is logged by the called
        // overload under its own text.
        return makeEGLXBackend(lifecycle, XlibWindow::create(std::move(display), title, hmd, nullptr, 0));
    } catch (const std::exception& e) {
        Log(LogLevel::Error) << "Unable to create EGL X extended backend: " << e.what();
    } catch (...) {
        Log(LogLevel::Error) << "Unable to create EGL X extended backend: unknown exception";
    }
    return nullptr;
}

} // namespace Veyr
