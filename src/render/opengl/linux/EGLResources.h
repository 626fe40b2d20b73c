// The EGL objects of one EGL backend, released together.
#pragma once

#include "platform/linux/DRMPageFlipCallbackData.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <memory>

namespace Veyr {

// Moved, never copied; the destructor releases what it holds: the context, the surface, the
// stream (through destroyStream), and its hold on the display. EGL backends share displays (the
// default display, or the X platform display of one X connection), so a display is terminated
// only when the last resources holding it go: terminating it under another backend would break
// that backend's next make-current. Release failures are logged as Error lines, never thrown.
// Any thread; the display count is process-wide and kept under a mutex.
class EGLResources {
public:
    EGLResources();
    ~EGLResources();
    EGLResources(EGLResources&& other) noexcept;
    EGLResources& operator=(EGLResources&& other) noexcept;
    EGLResources(const EGLResources&) = delete;
    EGLResources& operator=(const EGLResources&) = delete;

    // eglInitialize of display, counted as a hold of these resources on success (which then
    // own it). Serialized with the termination of the last hold, so a display that is being
    // terminated is not handed out as initialised. Resources that hold another display are
    // released first. False (with eglGetError set) on failure.
    bool initializeDisplay(EGLDisplay display, EGLint* major, EGLint* minor);

    // Releases everything now; the resources are empty afterwards.
    void reset();

    // True when every handle is null.
    bool empty() const;

    // The display's holds in this process (tests).
    static int displayHolds(EGLDisplay display);

    EGLDisplay display() const { return display_; }

    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    // Only the DRM variant makes a stream; destroyStream is stored before it is.
    EGLStreamKHR stream = EGL_NO_STREAM_KHR;
    PFNEGLDESTROYSTREAMKHRPROC destroyStream = nullptr;
    // Acquires a stream frame with attributes; nothing fills it yet.
    PFNEGLSTREAMCONSUMERACQUIREATTRIBKHRPROC acquireStreamFrame = nullptr;
    // Behind a pointer so that the resources can move while the driver may hold its address.
    std::unique_ptr<DRMPageFlipCallbackData> pageFlipWaiter;

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
};

} // namespace Veyr
