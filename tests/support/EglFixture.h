// Plays the application's GL side for the GL tests: Mesa's software rasteriser (llvmpipe) through
// EGL's surfaceless platform, a 128 x 128 pbuffer and a GL 4.5 compatibility context with
// GL_KHR_debug, made current on the constructing thread. No X server is involved. When any piece
// is missing the construction throws a text naming it, and the fixture fails the test with it:
// a machine that cannot make the context must not pass the GL tests by skipping them.
#pragma once

#include "support/ProgramEnv.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace VeyrTest {

constexpr int kEglSurfaceSize = 128;

// Mesa reads the platform from the environment when the first display is opened; once EGL has
// been touched in the process, setting it changes nothing. The software rasteriser is asked for
// explicitly so that a machine with a GPU runs the same driver as CI. Both are set before any
// test runs, while no thread of Mesa's does.
inline const bool surfacelessEglChosen =
    programEnvironment("EGL_PLATFORM", "surfaceless") && programEnvironment("LIBGL_ALWAYS_SOFTWARE", "1");

// Sets both where they differ: nothing to do once the program has set them, as it has in every
// program that includes this header.
inline void chooseSurfacelessEgl()
{
    const char* const settings[][2] = {{"EGL_PLATFORM", "surfaceless"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    for (const auto& setting : settings) {
        const char* current = std::getenv(setting[0]);
        if (!current || std::strcmp(current, setting[1]) != 0)
            setEnv(setting[0], setting[1]);
    }
}

inline std::string eglErrorText(const char* what)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(::eglGetError()));
    return std::string("EGL test context: ") + what + " failed (EGL error " + code + ")";
}

// Keeps Mesa's driver, which the first initialisation loaded, in the process for good. The
// library's EGL set-up terminates the display it initialised (this same one), and Mesa then
// unloads its driver, whose own data held the last pointers to some of what it allocated
// while drawing: the leak check at the end of a program run whole reported those blocks.
inline void keepEglDriverLoaded()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t path = line.find('/');
        if (path == std::string::npos || line.size() < 7 || line.compare(line.size() - 7, 7, "_dri.so") != 0)
            continue;
        // Loaded already: this only marks it never to be unloaded.
        ::dlopen(line.c_str() + path, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        return;
    }
}

// The process's one display, initialised; the tests terminate it never, since contexts of
// several tests and threads may share it and Mesa keeps its rasteriser threads for the
// display's lifetime. The library's EGL set-up terminates the display it initialised, which is
// this same one (the default display of the platform), so every context made after it
// initialises it again: an initialised display takes that as a no-op.
inline EGLDisplay eglTestDisplay()
{
    static const EGLDisplay display = [] {
        chooseSurfacelessEgl();
        EGLDisplay d = ::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (d == EGL_NO_DISPLAY)
            throw std::runtime_error(eglErrorText("eglGetDisplay(EGL_DEFAULT_DISPLAY) on the surfaceless platform"));
        return d;
    }();
    EGLint major = 0;
    EGLint minor = 0;
    if (!::eglInitialize(display, &major, &minor))
        throw std::runtime_error(eglErrorText("eglInitialize of the surfaceless display"));
    static const bool kept = (keepEglDriverLoaded(), true);
    (void)kept;
    return display;
}

// A GL entry point of the current driver, looked up through EGL so that the tests need not link
// the GL library that the code under test loads by itself.
template <class F>
F eglTestProc(const char* name)
{
    auto* p = reinterpret_cast<F>(::eglGetProcAddress(name));
    if (!p)
        throw std::runtime_error(std::string("EGL test context: no GL entry point ") + name);
    return p;
}

// One pbuffer and one context on the shared display. Owned by one test; the context may be made
// current on any thread, one at a time. Destruction releases it from the calling thread.
class EglTestContext {
public:
    EglTestContext()
    {
        display_ = eglTestDisplay();
        const EGLint configAttributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                           EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                           EGL_NONE};
        EGLint count = 0;
        if (!::eglChooseConfig(display_, configAttributes, &config_, 1, &count) || count < 1)
            throw std::runtime_error(eglErrorText("eglChooseConfig of an RGBA8 pbuffer config for desktop GL"));
        const EGLint surfaceAttributes[] = {EGL_WIDTH, kEglSurfaceSize, EGL_HEIGHT, kEglSurfaceSize, EGL_NONE};
        surface_ = ::eglCreatePbufferSurface(display_, config_, surfaceAttributes);
        if (surface_ == EGL_NO_SURFACE)
            throw std::runtime_error(eglErrorText("eglCreatePbufferSurface of 128 x 128"));
        if (!::eglBindAPI(EGL_OPENGL_API)) {
            release();
            throw std::runtime_error(eglErrorText("eglBindAPI(EGL_OPENGL_API)"));
        }
        const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                            EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                            EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
        context_ = ::eglCreateContext(display_, config_, EGL_NO_CONTEXT, contextAttributes);
        if (context_ == EGL_NO_CONTEXT) {
            release();
            throw std::runtime_error(eglErrorText("eglCreateContext of GL 4.5 compatibility"));
        }
        try {
            makeCurrent();
            checkDriver();
        } catch (...) {
            release();
            throw;
        }
    }

    ~EglTestContext() { release(); }

    EglTestContext(const EglTestContext&) = delete;
    EglTestContext& operator=(const EglTestContext&) = delete;

    EGLDisplay display() const { return display_; }
    EGLConfig config() const { return config_; }
    EGLSurface surface() const { return surface_; }
    EGLContext context() const { return context_; }

    void makeCurrent() const
    {
        if (!::eglMakeCurrent(display_, surface_, surface_, context_))
            throw std::runtime_error(eglErrorText("eglMakeCurrent"));
    }

    // Leaves no context current on the calling thread.
    void clearCurrent() const { ::eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }

    bool isCurrent() const { return ::eglGetCurrentContext() == context_; }

    const std::string& version() const { return version_; }
    const std::string& renderer() const { return renderer_; }

private:
    // The tests count on the driver CI runs: llvmpipe's GL 4.5 with GL_KHR_debug.
    void checkDriver()
    {
        auto getString = eglTestProc<const GLubyte* (*)(GLenum)>("glGetString");
        auto getStringi = eglTestProc<const GLubyte* (*)(GLenum, GLuint)>("glGetStringi");
        auto getIntegerv = eglTestProc<void (*)(GLenum, GLint*)>("glGetIntegerv");
        auto text = [&](GLenum name) {
            const GLubyte* s = getString(name);
            return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
        };
        version_ = text(GL_VERSION);
        renderer_ = text(GL_RENDERER);
        GLint major = 0;
        GLint minor = 0;
        getIntegerv(GL_MAJOR_VERSION, &major);
        getIntegerv(GL_MINOR_VERSION, &minor);
        if (major * 10 + minor < 45)
            throw std::runtime_error("EGL test context: GL 4.5 needed, the driver (" + renderer_ + ") gives " +
                                     version_);
        GLint count = 0;
        getIntegerv(GL_NUM_EXTENSIONS, &count);
        for (GLint i = 0; i < count; ++i) {
            const GLubyte* name = getStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
            if (name && std::strcmp(reinterpret_cast<const char*>(name), "GL_KHR_debug") == 0)
                return;
        }
        throw std::runtime_error("EGL test context: GL_KHR_debug missing from the driver (" + renderer_ + ")");
    }

    void release()
    {
        if (display_ == EGL_NO_DISPLAY)
            return;
        if (isCurrent())
            clearCurrent();
        if (context_ != EGL_NO_CONTEXT)
            ::eglDestroyContext(display_, context_);
        if (surface_ != EGL_NO_SURFACE)
            ::eglDestroySurface(display_, surface_);
        context_ = EGL_NO_CONTEXT;
        surface_ = EGL_NO_SURFACE;
    }

    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLConfig config_ = nullptr;
    EGLSurface surface_ = EGL_NO_SURFACE;
    EGLContext context_ = EGL_NO_CONTEXT;
    std::string version_;
    std::string renderer_;
};

// A test with a fresh current context; a context that cannot be made fails the test.
class EglFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        try {
            egl_ = std::make_unique<EglTestContext>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }

    void TearDown() override { egl_.reset(); }

    EglTestContext& egl() { return *egl_; }

    std::unique_ptr<EglTestContext> egl_;
};

} // namespace VeyrTest
