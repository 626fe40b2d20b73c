// The direct-to-headset EGL backend: OpenGL renders into an EGL stream whose consumer is the
// headset panel's DRM plane, so frames reach the panel without a window system.
#pragma once

#include "platform/linux/DrmInfo.h"
#include "render/opengl/linux/BackendOGLEGL.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Veyr {

class AppLifecycleManager;
struct HmdDisplayInfo;

// Walks the EGL devices for one backed by a DRM device that carries the headset panel, lights
// the panel (findAndOpenDRMScreen) and builds a Backend_OGL_EGL on a stream to its plane. One
// candidate of the backend search: never throws; empty after a Debug line when this machine
// has no such device, after an Error line when something failed, and silently when the panel
// wants GBM buffers, for which no surface is made. The caller's thread.
std::unique_ptr<IRenderingBackend> makeEGLDRMBackend(AppLifecycleManager& lifecycle, const HmdDisplayInfo& hmd,
                                                     BackendType type);

// The steps of the factory, each callable on its own.

// True when the client extension text names every extension the device walk needs; otherwise
// a Debug line names the first one missing, with the whole text.
bool hasEGLDRMClientExtensions(const std::string& clientExtensions);

// The surface maker initializeEGL calls for the stream surface bit: the output layer of drm's
// plane consumes a one-frame stream whose producer is a surface of drm's display size. Throws
// on every failure but the producer surface's, which initializeEGL reports from the name
// returned. The stream's destroy entry point is stored before the stream is made, so resources
// that end up holding a stream can always destroy it.
EGLSurfaceMaker makeStreamSurfaceMaker(const DrmInfo& drm);

// The backend over ready resources: no window for Direct, a window-less NullWindow of drm's
// display size for Extended and NonHMD; the back buffer has that size and the frame interval
// is drm's frame period. Throws what the construction throws.
std::unique_ptr<Backend_OGL_EGL> buildEGLDRMBackend(AppLifecycleManager& lifecycle, EGLResources resources,
                                                    const DrmInfo& drm, BackendType type);

// What a DRM backend's present returns after its swap: nothing to wait on, since the frame
// reaches the plane through the stream and no flip is waited for. The first call in the process
// says so in a Warning line. Any thread.
std::function<std::chrono::system_clock::time_point()> drmPresentWait();

} // namespace Veyr
