// GL contexts as EGL contexts on Mesa's surfaceless platform, each with a small pbuffer of its
// own to be current on. A pixel format is the EGL configuration its attribute list selects; the
// contexts are 3.2 core profiles, as the system gives for the only profile the library asks for.
#include "platform/macos/standin/GlContextControls.h"
#include "platform/macos/standin/MainLoopControls.h"
#include "platform/macos/standin/StandInHandles.h"
#include "platform/macos/standin/SurfaceControls.h"
#include "render/opengl/macos/GlContextSystem.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

namespace Veyr {

namespace {

using MacPlatform::GlPixelFormat;
using MacPlatform::GlSystemContext;
namespace GlAttribute = MacPlatform::GlAttribute;
using MacStandIn::GlCall;

// Used by createContext, whose contexts have no size of their own; makeView sizes its pbuffer from
// the view's frame instead.
constexpr EGLint pbufferSide = 16;

// Guards the failure table, the recorded attributes, the bindings, the last view and the refusal
// flag. The two counters are atomic and the current context is per thread, so those go without it.
// It is not recursive: injected() locks it, so a caller must not hold it when asking for a status.
std::mutex controlsMutex;
// One status per call, indexed by GlCall. Zero lets the call go ahead; any other value is returned
// on every such call until it is overwritten or cleared.
std::array<int32_t, static_cast<size_t>(GlCall::Count)> failures{};
std::vector<int32_t> lastAttributes;
std::vector<MacStandIn::SurfaceBinding> bindings;
// Relaxed ordering is enough for both counters, since no other data is published through them.
std::atomic<uint64_t> setCurrents{0};
std::atomic<uint64_t> flushes{0};
// The view pointer in this record is compared with live views but not followed or retained here.
MacStandIn::GlViewRecord lastView;
bool refusingViews = false;
// Mirrors EGL's own per-thread binding. It changes in setCurrentContext and clearCurrentContext,
// so a context made current by a direct EGL call would not show up here.
thread_local GlSystemContext* current = nullptr;

// Reads the status without using it up, and drops the lock on return so that the caller may take
// it again for its own records.
int32_t injected(GlCall call)
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    return failures[static_cast<size_t>(call)];
}

// The process's one display, never terminated: contexts of several threads share it and Mesa
// keeps its rasteriser threads for the display's lifetime.
EGLDisplay display()
{
    // The static makes concurrent first callers wait for one initialisation. A failure is
    // remembered too: later calls get EGL_NO_DISPLAY again without another attempt, which is why
    // callers test for it.
    static const EGLDisplay initialised = [] {
        EGLDisplay d = ::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (d == EGL_NO_DISPLAY || !::eglInitialize(d, nullptr, nullptr))
            return EGL_NO_DISPLAY;
        return d;
    }();
    return initialised;
}

// The double-buffer request is carried beside the configuration because it takes no part in
// choosing one; the surfaces made here are pbuffers.
class StandInPixelFormat final : public GlPixelFormat {
public:
    StandInPixelFormat(EGLConfig config, bool doubleBuffered) : config(config), doubleBuffered(doubleBuffered) {}
    const EGLConfig config;
    const bool doubleBuffered;
};

// The handles the application knows contexts by, as it knows the system's context objects.
MacStandIn::HandleTable<GlSystemContext>& contextHandles()
{
    // Never destroyed: objects may still go during the process's exit.
    static auto& table = *new MacStandIn::HandleTable<GlSystemContext>(0xc6);
    return table;
}

// Owns both EGL handles from construction on and destroys them when the last reference goes, so
// neither may be destroyed elsewhere once this object exists.
class StandInContext final : public GlSystemContext {
public:
    StandInContext(EGLContext context, EGLSurface surface) : context(context), surface(surface) {}
    ~StandInContext() override
    {
        // Done first, while the context is still whole, so that the handle table does not go on
        // pointing to an object whose EGL side is gone.
        contextHandles().forget(this);
        ::eglDestroySurface(display(), surface);
        ::eglDestroyContext(display(), context);
    }
    const EGLContext context;
    const EGLSurface surface;
};

// Reads the list the way the system does; false for an attribute it does not know.
bool readAttributes(const int32_t* attributes, EGLint& colourSize, EGLint& alphaSize, bool& doubleBuffered)
{
    // Zero ends the list only where a key is expected: keys with a value step over it inside the
    // switch. For {colorSize, 24, alphaSize, 8, doubleBuffer, 0} the loop sees three keys, sets
    // 24, 8 and true, and stops at the final zero.
    for (const int32_t* a = attributes; *a != 0; ++a) {
        switch (*a) {
        case GlAttribute::profile:
            if (*++a != GlAttribute::profileCore32)
                return false;
            break;
        case GlAttribute::colorSize:
            colourSize = *++a;
            break;
        case GlAttribute::alphaSize:
            alphaSize = *++a;
            break;
        case GlAttribute::doubleBuffer:
            doubleBuffered = true;
            break;
        // These two are accepted but carry no value and do not influence the configuration chosen.
        case GlAttribute::accelerated:
        case GlAttribute::noRecovery:
            break;
        default:
            return false;
        }
    }
    return true;
}

// A context with a pbuffer of the size to be current on.
int32_t makeContext(GlPixelFormat* format, GlSystemContext* share, EGLint width, EGLint height,
                    GlSystemContext** context)
{
    if (!format || display() == EGL_NO_DISPLAY)
        return MacStandIn::eglRefused;
    // The cast relies on the format having come from choosePixelFormat, which makes this class and
    // no other.
    const EGLConfig config = static_cast<StandInPixelFormat*>(format)->config;
    const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    EGLSurface surface = ::eglCreatePbufferSurface(display(), config, size);
    if (surface == EGL_NO_SURFACE)
        return MacStandIn::eglRefused;
    const EGLint version[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2,
                              EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    ::eglBindAPI(EGL_OPENGL_API);
    EGLContext shared = share ? static_cast<StandInContext*>(share)->context : EGL_NO_CONTEXT;
    // The API binding just above has to come first: EGL binds OpenGL ES by default, and the
    // binding belongs to the calling thread, so it is repeated for each context rather than made
    // once.
    EGLContext made = ::eglCreateContext(display(), config, shared, version);
    // Nothing owns the pbuffer yet, so this path must destroy it by hand. From the next step on,
    // the destructor of StandInContext takes care of both handles.
    if (made == EGL_NO_CONTEXT) {
        ::eglDestroySurface(display(), surface);
        return MacStandIn::eglRefused;
    }
    *context = makeMacObject<StandInContext>(made, surface).release();
    return 0;
}

// Takes over the reference that makeContext hands out and gives it up in the destructor.
// glContext() lends the pointer without adding a reference, so it is good for the view's lifetime
// unless the caller retains it.
class StandInGlView final : public MacPlatform::GlView {
public:
    StandInGlView(MacPlatform::MacRect frame, GlSystemContext* context) : frame_(frame), context_(context) {}
    // The view's context goes with it, whatever failures the tests inject into destroyContext.
    ~StandInGlView() override
    {
        // EGL puts off destroying a context that is still current, so the binding is dropped
        // before the reference. This covers the destroying thread only, as the current context is
        // kept per thread.
        if (current == context_)
            MacPlatform::GlContextSystem::clearCurrentContext();
        context_->release();
    }
    MacPlatform::MacRect bounds() const override { return {{0, 0}, frame_.size}; }
    MacPlatform::MacRect frame() const override { return frame_; }
    GlSystemContext* glContext() const override { return context_; }
    void setAutoresizingMask(uint64_t mask) override
    {
        // Only the most recently made view is on record, so a mask set on an older view is
        // dropped.
        std::lock_guard<std::mutex> lock(controlsMutex);
        if (lastView.view == this)
            lastView.autoresizingMask = mask;
    }

private:
    const MacPlatform::MacRect frame_;
    GlSystemContext* const context_;
};

} // namespace

namespace MacPlatform::GlContextSystem {

int32_t choosePixelFormat(const int32_t* attributes, GlPixelFormat** format)
{
    *format = nullptr;
    {
        std::lock_guard<std::mutex> lock(controlsMutex);
        lastAttributes.clear();
        for (const int32_t* a = attributes;; ++a) {
            // The terminating zero is stored as well, so a recorded list is never empty once this
            // function has run.
            lastAttributes.push_back(*a);
            if (*a == 0)
                break;
        }
    }
    // Comes after the recording, so a test can still read the attributes of a call it made fail.
    if (const int32_t status = injected(GlCall::ChoosePixelFormat))
        return status;
    EGLint colourSize = 24;
    EGLint alphaSize = 0;
    bool doubleBuffered = false;
    if (!readAttributes(attributes, colourSize, alphaSize, doubleBuffered))
        return MacStandIn::unknownAttribute;
    if (display() == EGL_NO_DISPLAY)
        return MacStandIn::eglRefused;
    // The colour size is the total of three channels: 24 asks for 8 bits each, and 16 asks for 5
    // because the division drops the remainder. EGL treats these sizes as minimums, so the
    // configuration found may have more.
    const EGLint channel = colourSize / 3;
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_RED_SIZE,
                             channel, EGL_GREEN_SIZE, channel, EGL_BLUE_SIZE, channel, EGL_ALPHA_SIZE, alphaSize,
                             EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!::eglChooseConfig(display(), wanted, &config, 1, &count))
        return MacStandIn::eglRefused;
    // No match is not an error: the status is still 0 and the format stays null, so callers must
    // test the pointer as well as the status.
    if (count > 0)
        *format = makeMacObject<StandInPixelFormat>(config, doubleBuffered).release();
    return 0;
}

void retainPixelFormat(GlPixelFormat* format)
{
    if (format)
        format->retain();
}

void releasePixelFormat(GlPixelFormat* format)
{
    if (format)
        format->release();
}

int32_t createContext(GlPixelFormat* format, GlSystemContext* share, GlSystemContext** context)
{
    *context = nullptr;
    // The output was set to null beforehand and makeContext writes it only on success, so each
    // failing path leaves the caller with null.
    if (const int32_t status = injected(GlCall::CreateContext))
        return status;
    return makeContext(format, share, pbufferSide, pbufferSide, context);
}
int32_t destroyContext(GlSystemContext* context)
{
    // An injected failure returns before anything is touched: the context stays alive and current,
    // and the caller still holds its reference.
    if (const int32_t status = injected(GlCall::DestroyContext))
        return status;
    if (!context)
        return MacStandIn::eglRefused;
    // EGL keeps a context that is current until it is released; the system lets it go at once.
    if (current == context)
        clearCurrentContext();
    // Gives up one reference. The EGL objects go only when no other holder is left.
    context->release();
    return 0;
}

// The release passes the reference on to the caller, who has to give it back.
GlSystemContext* adoptNativeContext(void* handle) { return contextHandles().adopt(handle).release(); }

void* nativeContext(const GlSystemContext* context) { return contextHandles().handleOf(context); }

int32_t setCurrentContext(GlSystemContext* context)
{
    // Counted before any outcome is known, so refused calls and calls with null count too. Direct
    // calls of clearCurrentContext do not.
    setCurrents.fetch_add(1, std::memory_order_relaxed);
    if (const int32_t status = injected(GlCall::SetCurrentContext))
        return status;
    if (!context) {
        clearCurrentContext();
        return 0;
    }
    auto* c = static_cast<StandInContext*>(context);
    // The context's own pbuffer serves for drawing and reading. On failure the per-thread record
    // is left alone, so it goes on naming the earlier context.
    if (!::eglMakeCurrent(display(), c->surface, c->surface, c->context))
        return MacStandIn::eglRefused;
    current = context;
    return 0;
}

void clearCurrentContext()
{
    if (display() != EGL_NO_DISPLAY)
        ::eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    current = nullptr;
}

int32_t flushDrawable(GlSystemContext* context)
{
    // Nothing is presented; the call is only counted, and a null context counts before it is
    // refused.
    flushes.fetch_add(1, std::memory_order_relaxed);
    return context ? 0 : MacStandIn::eglRefused;
}

MacPlatform::GlView* makeView(MacRect frame, GlPixelFormat* format)
{
    {
        // Held in a scope of its own, because the same mutex is locked again below to record the
        // view.
        std::lock_guard<std::mutex> lock(controlsMutex);
        if (refusingViews)
            return nullptr;
    }
    GlSystemContext* context = nullptr;
    // Calls makeContext directly, so a status injected for CreateContext does not stop a view;
    // refuseGlViews does. The view's context shares objects with no other.
    if (makeContext(format, nullptr, static_cast<EGLint>(frame.size.width), static_cast<EGLint>(frame.size.height),
                    &context) != 0)
        return nullptr;
    auto* view = makeMacObject<StandInGlView>(frame, context).release();
    std::lock_guard<std::mutex> lock(controlsMutex);
    // The mask starts at 0 until setAutoresizingMask is called. The last field records whether the
    // view was made on the main loop's thread.
    lastView = MacStandIn::GlViewRecord{view, frame, 0, std::this_thread::get_id() == MacStandIn::mainLoopThread()};
    return view;
}

int32_t bindSurfaceToTexture(GlSystemContext* context, uint32_t target, uint32_t internalFormat, int32_t width,
                             int32_t height, uint32_t format, uint32_t type, MacSurface* surface, uint32_t plane)
{
    if (const int32_t status = injected(GlCall::BindSurface))
        return status;
    // The upload acts on whatever context is current on this thread, so it must be the one named.
    // The sizes must match exactly because GL reads width by height texels straight from the
    // surface's pixels.
    if (!context || !surface || current != context || plane != 0 || width != surface->width() ||
        height != surface->height())
        return MacStandIn::eglRefused;
    static const auto texImage2D = reinterpret_cast<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)>(::eglGetProcAddress("glTexImage2D"));
    static const auto getError = reinterpret_cast<GLenum (*)()>(::eglGetProcAddress("glGetError"));
    if (!texImage2D || !getError)
        return MacStandIn::eglRefused;
    // The copy is made once, here: this stand-in shares no memory with the GL driver.
    texImage2D(target, 0, static_cast<GLint>(internalFormat), width, height, 0, format, type,
               MacStandIn::surfacePixels(*surface));
    if (getError() != GL_NO_ERROR)
        return MacStandIn::eglRefused;
    std::lock_guard<std::mutex> lock(controlsMutex);
    // Reached only after GL has accepted the upload, so refused bindings leave no entry.
    bindings.push_back({target, internalFormat, width, height, format, type, plane, surface->surfaceId()});
    return 0;
}

} // namespace MacPlatform::GlContextSystem

namespace MacStandIn {

// The status holds for every later call of this kind, not just the next; passing 0 lifts it for
// this kind alone.
void failGlCall(GlCall call, int32_t status)
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    failures[static_cast<size_t>(call)] = status;
}

void clearGlFailures()
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    failures.fill(0);
}

std::vector<int32_t> lastPixelFormatAttributes()
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    return lastAttributes;
}

std::vector<SurfaceBinding> surfaceBindings()
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    return bindings;
}

void clearSurfaceBindings()
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    bindings.clear();
}

uint64_t setCurrentCount() { return setCurrents.load(std::memory_order_relaxed); }
uint64_t flushCount() { return flushes.load(std::memory_order_relaxed); }
// Answers for the calling thread only; a context current on another thread is not seen.
MacPlatform::GlSystemContext* currentContext() { return current; }

GlViewRecord lastGlView()
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    return lastView;
}

// Stays in force until called again with false; clearGlFailures does not touch it.
void refuseGlViews(bool refuse)
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    refusingViews = refuse;
}

} // namespace MacStandIn

} // namespace Veyr
