// The live GLX contexts of the test process, counted where the library makes and destroys them.
// Defines the two GLX entry points itself: include it in exactly one file of a test program,
// listed with OWN_PROGRAM.
#pragma once

#include <GL/glx.h>

#include <atomic>
#include <dlfcn.h>

namespace VeyrTest {

inline std::atomic<int> liveGlxContexts{0};

template <class F>
F nextGlx(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace VeyrTest

// The backend's own calls reach these definitions before libGLX's (the program's come first),
// which pass them on.
extern "C" GLXContext glXCreateContext(Display* display, XVisualInfo* visual, GLXContext share, Bool direct)
{
    static const auto real =
        VeyrTest::nextGlx<GLXContext (*)(Display*, XVisualInfo*, GLXContext, Bool)>("glXCreateContext");
    const GLXContext context = real(display, visual, share, direct);
    if (context)
        ++VeyrTest::liveGlxContexts;
    return context;
}

extern "C" void glXDestroyContext(Display* display, GLXContext context)
{
    static const auto real = VeyrTest::nextGlx<void (*)(Display*, GLXContext)>("glXDestroyContext");
    if (context)
        --VeyrTest::liveGlxContexts;
    real(display, context);
}
