// The EGL DRM backend's factory, its stream surface and its presentation. Every EGL extension
// entry point is looked up when it is needed, through the library's one proc-address seam; every
// DRM device is opened and closed through the library's DRM layer.
#include "render/opengl/linux/EglDrmBackend.h"

#include "common/Localization.h"
#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "platform/linux/DrmApi.h"
#include "platform/linux/DrmDevice.h"
#include "platform/linux/DrmScreen.h"
#include "render/HmdDisplayInfo.h"
#include "render/NullWindow.h"
#include "render/Window.h"
#include "render/WindowCreateParams.h"
#include "render/opengl/linux/EGLError.h"
#include "render/opengl/linux/EglProcAddress.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace Veyr {

namespace {

// Devices past this many are not looked at.
constexpr EGLint kMaxDevices = 10;

constexpr const char* kClientExtensions[] = {"EGL_EXT_platform_base", "EGL_EXT_platform_device",
                                             "EGL_EXT_device_base", "EGL_EXT_device_enumeration",
                                             "EGL_EXT_device_query"};

// Only warned about when missing: a display without them fails later, at the stream's set-up,
// with the failing call's own error.
constexpr const char* kDisplayExtensions[] = {"EGL_EXT_output_base",
                                              "EGL_EXT_output_drm",
                                              "EGL_KHR_stream",
                                              "EGL_EXT_stream_consumer_egloutput",
                                              "EGL_KHR_stream_producer_eglsurface",
                                              nullptr};

// A device file of this name is not a path: libdrm opens it by driver name.
constexpr const char* kDeviceByName = "drm-nvdc";

// The entry point name, or a throw naming the extension that promised it.
template <class F>
F lookUp(const char* name, const char* extension)
{
    const EglProc proc = eglProcAddress(name);
    if (!proc)
        Details::ThrowStream(name) << " missing despite " << extension;
    return reinterpret_cast<F>(proc);
}

// The opened DRM device behind one EGL device, or an empty DrmInfo after the line saying why
// this device is passed over.
DrmInfo openDrmDevice(EGLDeviceEXT device)
{
    const auto queryDeviceString =
        lookUp<PFNEGLQUERYDEVICESTRINGEXTPROC>("eglQueryDeviceStringEXT", "EGL_EXT_device_query");
    const char* extensions = queryDeviceString(device, EGL_EXTENSIONS);
    if (!extensions) {
        Log(LogLevel::Error) << "eglQueryDeviceString: " << lastEGLError();
        return DrmInfo();
    }
    // Devices without a DRM device behind them (software renderers) are common: no line.
    if (!glCheckExtension(extensions, "EGL_EXT_device_drm"))
        return DrmInfo();
    const char* file = queryDeviceString(device, EGL_DRM_DEVICE_FILE_EXT);
    if (!file) {
        Log(LogLevel::Error) << "eglqueryDeviceString EGL_DRM_DEVICE_FILE: " << lastEGLError();
        return DrmInfo();
    }
    const bool byName = std::strcmp(file, kDeviceByName) == 0;
    const int fd = byName ? drmApi().drmOpen(file, nullptr) : drmApi().openPath(file, O_RDWR);
    if (fd == -1) {
        const int error = errno;
        Log(LogLevel::Error) << "Unable to open drm device " << file << ": " << getErrorString(error);
        return DrmInfo();
    }
    return DrmInfo(std::make_shared<DrmDevice>(FileDescriptor(fd, byName ? &closeDrmDeviceByName : nullptr)));
}

std::unique_ptr<IRenderingBackend> makeBackend(AppLifecycleManager& lifecycle, const HmdDisplayInfo& hmd,
                                               BackendType type)
{
    if (!hasEGLDRMClientExtensions(getExtensions(EGL_NO_DISPLAY)))
        return nullptr;

    const auto queryDevices = lookUp<PFNEGLQUERYDEVICESEXTPROC>("eglQueryDevicesEXT", "EGL_EXT_device_enumeration");
    EGLDeviceEXT devices[kMaxDevices] = {};
    EGLint count = 0;
    if (queryDevices(kMaxDevices, devices, &count) != EGL_TRUE || count > kMaxDevices) {
        Log(LogLevel::Error) << "eglQueryDevices: " << lastEGLError() << ' ' << count;
        return nullptr;
    }

    DrmInfo drm;
    EGLDeviceEXT chosen = EGL_NO_DEVICE_EXT;
    DRMBufferType bufferType = DRMBufferType::EGLStreams;
    for (EGLint i = 0; i < count; ++i) {
        DrmInfo candidate = openDrmDevice(devices[i]);
        if (!candidate.device)
            continue;
        // A device refused here is closed with the candidate, before the next one is opened.
        if (findAndOpenDRMScreen(lifecycle, candidate, hmd, bufferType, type == BackendType::NonHMD)) {
            drm = std::move(candidate);
            chosen = devices[i];
            break;
        }
    }
    if (!drm.device) {
        Log(LogLevel::Debug) << "No EGL suitable device supporting drm found, skipping egl drm backend";
        return nullptr;
    }
    // The panel is lit for GBM buffers, which this backend has no surface for.
    if (bufferType == DRMBufferType::GBM)
        return nullptr;

    const auto getPlatformDisplay =
        lookUp<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT", "EGL_EXT_platform_base");
    const EGLint displayAttributes[] = {EGL_DRM_MASTER_FD_EXT, drm.device->fd(), EGL_NONE};
    const EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, chosen, displayAttributes);
    EGLResources resources =
        initializeEGL(display, EGL_STREAM_BIT_KHR, makeStreamSurfaceMaker(drm), kDisplayExtensions);
    if (resources.surface == EGL_NO_SURFACE)
        return nullptr;
    return buildEGLDRMBackend(lifecycle, std::move(resources), drm, type);
}

} // namespace

bool hasEGLDRMClientExtensions(const std::string& clientExtensions)
{
    for (const char* name : kClientExtensions) {
        if (!glCheckExtension(clientExtensions, name)) {
            Log(LogLevel::Debug) << name << " not supported, skipping egl drm backend: " << clientExtensions;
            return false;
        }
    }
    return true;
}

std::unique_ptr<IRenderingBackend> makeEGLDRMBackend(AppLifecycleManager& lifecycle, const HmdDisplayInfo& hmd,
                                                     BackendType type)
{
    try {
        return makeBackend(lifecycle, hmd, type);
    } catch (const std::exception& e) {
        Log(LogLevel::Error) << "Unable to create EGLStreams backend: " << e.what();
    } catch (...) {
        Log(LogLevel::Error) << "Unable to create EGLStreams backend: unknown exception";
    }
    return nullptr;
}

EGLSurfaceMaker makeStreamSurfaceMaker(const DrmInfo& drm)
{
    const uint32_t planeId = drm.planeId;
    const EGLint width = static_cast<EGLint>(drm.displayWidth);
    const EGLint height = static_cast<EGLint>(drm.displayHeight);
    return [planeId, width, height](EGLResources& r, EGLConfig config, const std::string&) -> const char* {
        const auto getOutputLayers = lookUp<PFNEGLGETOUTPUTLAYERSEXTPROC>("eglGetOutputLayersEXT", "EXT_output_base");
        const EGLAttrib layerAttributes[] = {EGL_DRM_PLANE_EXT, static_cast<EGLAttrib>(planeId), EGL_NONE};
        EGLOutputLayerEXT layer = EGL_NO_OUTPUT_LAYER_EXT;
        EGLint layers = 0;
        // The count is not looked at: a plane without a layer fails at the consumer step.
        if (getOutputLayers(r.display(), layerAttributes, &layer, 1, &layers) != EGL_TRUE)
            Details::ThrowStream("eglGetOutputLayers:") << lastEGLError();

        const auto createStream = lookUp<PFNEGLCREATESTREAMKHRPROC>("eglCreateStreamKHR", "EGL_KHR_stream");
        // Stored first: once the stream exists, a throw below leaves its release to the
        // resources, which can only do it through this entry point.
        r.destroyStream = lookUp<PFNEGLDESTROYSTREAMKHRPROC>("eglDestroyStreamKHR", "EGL_KHR_stream");
        const EGLint streamAttributes[] = {EGL_STREAM_FIFO_LENGTH_KHR, 1, EGL_NONE};
        r.stream = createStream(r.display(), streamAttributes);
        if (r.stream == EGL_NO_STREAM_KHR)
            Details::ThrowStream("eglCreateStreamKHR: ") << lastEGLError();

        const auto consumeByOutput = lookUp<PFNEGLSTREAMCONSUMEROUTPUTEXTPROC>("eglStreamConsumerOutputEXT",
                                                                               "EGL_EXT_stream_consumer_egloutput");
        if (consumeByOutput(r.display(), r.stream, layer) != EGL_TRUE)
            Details::ThrowStream("eglStreamConsumerOutput: ") << lastEGLError();

        const auto createProducerSurface = lookUp<PFNEGLCREATESTREAMPRODUCERSURFACEKHRPROC>(
            "eglCreateStreamProducerSurfaceKHR", "EGL_KHR_stream_producer_eglsurface");
        const EGLint surfaceAttributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        r.surface = createProducerSurface(r.display(), config, r.stream, surfaceAttributes);
        return "eglCreateStreamProducerSurface";
    };
}

std::unique_ptr<Backend_OGL_EGL> buildEGLDRMBackend(AppLifecycleManager& lifecycle, EGLResources resources,
                                                    const DrmInfo& drm, BackendType type)
{
    const glm::ivec2 size(static_cast<int>(drm.displayWidth), static_cast<int>(drm.displayHeight));
    std::unique_ptr<IWindow> window;
    // Direct scan-out has nothing a window could stand for; the other types hand the
    // application one to read the size from and poll, which no window system backs.
    if (type != BackendType::Direct) {
        WindowCreateParams params;
        params.title = skipLocalization(std::string());
        params.size = size;
        window = IWindow::createNullWindow(params);
    }
    return std::make_unique<Backend_OGL_EGL>(lifecycle, std::move(resources), false, std::move(window), size, type,
                                             drm);
}

std::function<std::chrono::system_clock::time_point()> drmPresentWait()
{
    static std::mutex mutex;
    static bool warned = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!warned) {
            warned = true;
            Log(LogLevel::Warning) << "Warning: DRM backend has no explicit vsyncing happening";
        }
    }
    return nullptr;
}

} // namespace Veyr
