// Plays the EGL device, output and stream extensions that the DRM backend looks up by name,
// behind the library's proc-address seam: a table of EGL devices with their extension texts and
// device files, a platform display to hand back, and stream objects that exist only as
// addresses. Every call is recorded. Names it does not play go to EGL itself, so GL entry points
// still reach Mesa.
#pragma once

#include "render/opengl/linux/EGLResources.h"
#include "render/opengl/linux/EglProcAddress.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace VeyrTest {

// One live fake at a time (entry points are plain functions, so they reach it through a static);
// make and use it on the test's thread.
class FakeEglDrm {
public:
    // Null texts make the query fail.
    struct Device {
        const char* extensions;
        const char* file;
    };
    // The steps of the stream set-up that can be made to fail.
    enum class Step { None, OutputLayers, CreateStream, ConsumerOutput, ProducerSurface };

    struct PlatformDisplayCall {
        EGLenum platform;
        void* nativeDisplay;
        std::vector<EGLint> attributes;
    };
    struct StreamCalls {
        std::vector<EGLAttrib> layerAttributes;
        EGLint maxLayers = -1;
        std::vector<EGLint> streamAttributes;
        // Whether the resources being filled held a destroy entry point when the stream was made.
        bool destroyStoredBeforeCreate = false;
        EGLStreamKHR consumedStream = EGL_NO_STREAM_KHR;
        EGLOutputLayerEXT consumedLayer = EGL_NO_OUTPUT_LAYER_EXT;
        EGLConfig producerConfig = nullptr;
        EGLStreamKHR producerStream = EGL_NO_STREAM_KHR;
        std::vector<EGLint> surfaceAttributes;
        std::vector<EGLDisplay> displays;
        std::vector<std::pair<EGLDisplay, EGLStreamKHR>> destroyed;
    };

    FakeEglDrm() : hook_((instance() = this, &lookUp)) {}
    ~FakeEglDrm() { instance() = nullptr; }
    FakeEglDrm(const FakeEglDrm&) = delete;
    FakeEglDrm& operator=(const FakeEglDrm&) = delete;

    // The handle eglQueryDevicesEXT gives for devices[i].
    EGLDeviceEXT handle(size_t i) { return static_cast<EGLDeviceEXT>(&devices.at(i)); }

    // What the entry points answer.
    std::vector<Device> devices;
    // When set, eglQueryDevicesEXT reports this count instead of the table's.
    EGLint reportedCount = -1;
    EGLBoolean queryDevicesResult = EGL_TRUE;
    // Entry points eglGetProcAddress does not know.
    std::set<std::string> missing;
    EGLDisplay platformDisplay = EGL_NO_DISPLAY;
    Step failing = Step::None;
    // The resources the stream set-up fills, when the test wants to know what they held at the
    // moment the stream was made.
    const Veyr::EGLResources* filling = nullptr;

    // What they were asked.
    std::vector<std::string> calls;
    std::vector<PlatformDisplayCall> platformDisplayCalls;
    StreamCalls stream;

    // The objects the stream entry points make.
    static EGLOutputLayerEXT layer() { return reinterpret_cast<EGLOutputLayerEXT>(uintptr_t(0x1a7e4)); }
    static EGLStreamKHR streamObject() { return reinterpret_cast<EGLStreamKHR>(uintptr_t(0x57e4a)); }
    static EGLSurface surface() { return reinterpret_cast<EGLSurface>(uintptr_t(0x5a4f)); }

private:
    static FakeEglDrm*& instance()
    {
        static FakeEglDrm* current = nullptr;
        return current;
    }
    static FakeEglDrm& self() { return *instance(); }

    // A failure as a driver reports it: the next eglGetError answers EGL_BAD_DISPLAY, which a
    // real call that fails leaves behind.
    static void leaveEglError()
    {
        EGLint count = 0;
        ::eglGetConfigs(EGL_NO_DISPLAY, nullptr, 0, &count);
    }

    static EGLBoolean queryDevices(EGLint max, EGLDeviceEXT* out, EGLint* count)
    {
        FakeEglDrm& f = self();
        f.calls.push_back("eglQueryDevicesEXT");
        EGLint n = 0;
        for (size_t i = 0; i < f.devices.size() && EGLint(i) < max; ++i)
            out[n++] = f.handle(i);
        *count = f.reportedCount >= 0 ? f.reportedCount : n;
        if (f.queryDevicesResult != EGL_TRUE)
            leaveEglError();
        return f.queryDevicesResult;
    }

    static const char* queryDeviceString(EGLDeviceEXT device, EGLint name)
    {
        FakeEglDrm& f = self();
        f.calls.push_back("eglQueryDeviceStringEXT");
        const Device& d = *static_cast<const Device*>(device);
        const char* answer = name == EGL_EXTENSIONS ? d.extensions : name == EGL_DRM_DEVICE_FILE_EXT ? d.file : nullptr;
        if (!answer)
            leaveEglError();
        return answer;
    }

    static EGLDisplay getPlatformDisplay(EGLenum platform, void* native, const EGLint* attributes)
    {
        FakeEglDrm& f = self();
        f.calls.push_back("eglGetPlatformDisplayEXT");
        PlatformDisplayCall call{platform, native, {}};
        for (const EGLint* a = attributes; a; ++a) {
            call.attributes.push_back(*a);
            if (*a == EGL_NONE)
                break;
        }
        f.platformDisplayCalls.push_back(call);
        return f.platformDisplay;
    }

    static EGLBoolean getOutputLayers(EGLDisplay display, const EGLAttrib* attributes, EGLOutputLayerEXT* layers,
                                      EGLint max, EGLint* count)
    {
        FakeEglDrm& f = self();
        f.calls.push_back("eglGetOutputLayersEXT");
        f.stream.displays.push_back(display);
        for (const EGLAttrib* a = attributes; a; ++a) {
            f.stream.layerAttributes.push_back(*a);
            if (*a == EGL_NONE)
                break;
        }
        f.stream.maxLayers = max;
        if (f.failing == Step::OutputLayers) {
            leaveEglError();
            return EGL_FALSE;
        }
        *layers = layer();
        *count = 1;
        return EGL_TRUE;
    }

    static EGLStreamKHR createStream(EGLDisplay display, const EGLint* attributes)
    {
        FakeEglDrm& f = self();
        f.calls.push_back("eglCreateStreamKHR");
        f.stream.displays.push_back(display);
        f.stream.destroyStoredBeforeCreate = f.filling && f.filling->destroyStream == &destroyStream;
        for (const EGLint* a = attributes; a; ++a) {
            f.stream.streamAttributes.push_back(*a);
            if (*a == EGL_NONE)
                break;
        }
        if (f.failing == Step::CreateStream) {
            leaveEglError();
            return EGL_NO_STREAM_KHR;
        }
        return streamObject();
    }

    static EGLBoolean destroyStream(EGLDisplay display, EGLStreamKHR stream)
    {
        FakeEglDrm& f = self();
        f.calls.push_back("eglDestroyStreamKHR");
        f.stream.destroyed.emplace_back(display, stream);
        return EGL_TRUE;
    }

    static EGLBoolean consumerOutput(EGLDisplay display, EGLStreamKHR stream, EGLOutputLayerEXT layer)
    {
        FakeEglDrm& f = self();
        f.calls.push_back("eglStreamConsumerOutputEXT");
        f.stream.displays.push_back(display);
        f.stream.consumedStream = stream;
        f.stream.consumedLayer = layer;
        if (f.failing == Step::ConsumerOutput) {
            leaveEglError();
            return EGL_FALSE;
        }
        return EGL_TRUE;
    }

    static EGLSurface producerSurface(EGLDisplay display, EGLConfig config, EGLStreamKHR stream,
                                      const EGLint* attributes)
    {
        FakeEglDrm& f = self();
        f.calls.push_back("eglCreateStreamProducerSurfaceKHR");
        f.stream.displays.push_back(display);
        f.stream.producerConfig = config;
        f.stream.producerStream = stream;
        for (const EGLint* a = attributes; a; ++a) {
            f.stream.surfaceAttributes.push_back(*a);
            if (*a == EGL_NONE)
                break;
        }
        if (f.failing == Step::ProducerSurface) {
            leaveEglError();
            return EGL_NO_SURFACE;
        }
        return surface();
    }

    static Veyr::EglProc lookUp(const char* name)
    {
        FakeEglDrm& f = self();
        const std::string n(name);
        if (f.missing.count(n))
            return nullptr;
        const struct {
            const char* name;
            Veyr::EglProc proc;
        } played[] = {
            {"eglQueryDevicesEXT", reinterpret_cast<Veyr::EglProc>(&queryDevices)},
            {"eglQueryDeviceStringEXT", reinterpret_cast<Veyr::EglProc>(&queryDeviceString)},
            {"eglGetPlatformDisplayEXT", reinterpret_cast<Veyr::EglProc>(&getPlatformDisplay)},
            {"eglGetOutputLayersEXT", reinterpret_cast<Veyr::EglProc>(&getOutputLayers)},
            {"eglCreateStreamKHR", reinterpret_cast<Veyr::EglProc>(&createStream)},
            {"eglDestroyStreamKHR", reinterpret_cast<Veyr::EglProc>(&destroyStream)},
            {"eglStreamConsumerOutputEXT", reinterpret_cast<Veyr::EglProc>(&consumerOutput)},
            {"eglCreateStreamProducerSurfaceKHR", reinterpret_cast<Veyr::EglProc>(&producerSurface)},
        };
        for (const auto& p : played)
            if (n == p.name)
                return p.proc;
        return f.hook_.original()(name);
    }

    Veyr::EglProcLookupHook hook_;
};

} // namespace VeyrTest
