// Release of the EGL objects and the process-wide count of display holds.
#include "render/opengl/linux/EGLResources.h"

#include "common/Log.h"
#include "render/opengl/linux/EGLError.h"

#include <map>
#include <mutex>
#include <utility>

namespace Veyr {

namespace {

// Releases EGL objects and lets several EGLResources share one EGL display. A single eglTerminate
// ends a display however often it was initialised, so a process-wide map counts the holders of
// each display and the last one terminates it. initializeDisplay takes a hold and reset gives it
// back; the destructor and move assignment go through reset, while a move hands the hold over
// without touching the count.
struct DisplayHolds {
    std::mutex mutex;
    std::map<EGLDisplay, int> count;
};

DisplayHolds& processDisplayHolds()
{
    // Never destroyed: a backend may be released by another thread while the process exits.
    static DisplayHolds* const holds = new DisplayHolds;
    return *holds;
}

} // namespace

EGLResources::EGLResources() : pageFlipWaiter(std::make_unique<DRMPageFlipCallbackData>()) {}

EGLResources::~EGLResources() { reset(); }

// The moved-from object keeps no handle and no display, so its destructor releases nothing.
EGLResources::EGLResources(EGLResources&& other) noexcept
    : surface(std::exchange(other.surface, EGL_NO_SURFACE)),
      context(std::exchange(other.context, EGL_NO_CONTEXT)),
      stream(std::exchange(other.stream, EGL_NO_STREAM_KHR)),
      destroyStream(std::exchange(other.destroyStream, nullptr)),
      acquireStreamFrame(std::exchange(other.acquireStreamFrame, nullptr)),
      pageFlipWaiter(std::move(other.pageFlipWaiter)),
      display_(std::exchange(other.display_, EGL_NO_DISPLAY))
{
}

EGLResources& EGLResources::operator=(EGLResources&& other) noexcept
{
    if (this != &other) {
        // The old handles go first, while display_ still names the display they were made on.
        // Without the self check this would destroy the very handles being assigned.
        reset();
        surface = std::exchange(other.surface, EGL_NO_SURFACE);
        context = std::exchange(other.context, EGL_NO_CONTEXT);
        stream = std::exchange(other.stream, EGL_NO_STREAM_KHR);
        destroyStream = std::exchange(other.destroyStream, nullptr);
        acquireStreamFrame = std::exchange(other.acquireStreamFrame, nullptr);
        pageFlipWaiter = std::move(other.pageFlipWaiter);
        display_ = std::exchange(other.display_, EGL_NO_DISPLAY);
    }
    return *this;
}

bool EGLResources::initializeDisplay(EGLDisplay display, EGLint* major, EGLint* minor)
{
    // Must come before the lock below: reset takes the same mutex, which is not recursive.
    if (display_ != EGL_NO_DISPLAY && display_ != display)
        reset();
    DisplayHolds& holds = processDisplayHolds();
    // Held from eglInitialize to the count, so that another thread's last release cannot terminate
    // the display in between.
    std::lock_guard<std::mutex> lock(holds.mutex);
    if (::eglInitialize(display, major, minor) != EGL_TRUE)
        return false;
    // A display these resources already hold stays one hold.
    if (display_ != display) {
        // A missing entry starts at 0, so two holders count 1, then 2; their resets count 1, then
        // 0, and the second one terminates the display.
        ++holds.count[display];
        display_ = display;
    }
    return true;
}

// The display goes last because the destroy calls need it. A failed call is logged and its handle
// cleared anyway, so a second reset does nothing.
void EGLResources::reset()
{
    if (context != EGL_NO_CONTEXT && ::eglDestroyContext(display_, context) != EGL_TRUE)
        Log(LogLevel::Error) << "eglDestroyContext: " << lastEGLError();
    context = EGL_NO_CONTEXT;
    if (surface != EGL_NO_SURFACE && ::eglDestroySurface(display_, surface) != EGL_TRUE)
        Log(LogLevel::Error) << "eglDestroySurface: " << lastEGLError();
    surface = EGL_NO_SURFACE;
    if (stream != EGL_NO_STREAM_KHR && destroyStream && destroyStream(display_, stream) != EGL_TRUE)
        Log(LogLevel::Error) << "eglDestroyStream: " << lastEGLError();
    stream = EGL_NO_STREAM_KHR;
    destroyStream = nullptr;
    acquireStreamFrame = nullptr;
    if (display_ != EGL_NO_DISPLAY) {
        DisplayHolds& holds = processDisplayHolds();
        std::lock_guard<std::mutex> lock(holds.mutex);
        auto it = holds.count.find(display_);
        if (it != holds.count.end() && --it->second == 0) {
            holds.count.erase(it);
            if (::eglTerminate(display_) != EGL_TRUE)
                Log(LogLevel::Error) << "eglTerminate: " << lastEGLError();
        }
        display_ = EGL_NO_DISPLAY;
    }
}

bool EGLResources::empty() const
{
    return display_ == EGL_NO_DISPLAY && surface == EGL_NO_SURFACE && context == EGL_NO_CONTEXT &&
           stream == EGL_NO_STREAM_KHR;
}

int EGLResources::displayHolds(EGLDisplay display)
{
    DisplayHolds& holds = processDisplayHolds();
    std::lock_guard<std::mutex> lock(holds.mutex);
    // find, unlike operator[], adds no entry for a display without holders.
    auto it = holds.count.find(display);
    return it == holds.count.end() ? 0 : it->second;
}

} // namespace Veyr
