// The system's GL contexts as the Apple GL backend reaches them: pixel formats chosen from an
// attribute list, contexts made on them, made current, flushed and destroyed, and a bound
// texture given the pixels of a shared surface. Each call answers a status, 0 for success.
#pragma once

#include "common/macos/MacObject.h"
#include "render/macos/SurfaceStore.h"
#include "platform/macos/WindowSystem.h"

#include <cstdint>

namespace Veyr::MacPlatform {

// A pixel format: what a context is made with. Reference-counted.
class GlPixelFormat : public CountedMacObject<GlPixelFormat> {};

// One GL context. Made holding one reference, which GlContextSystem::destroyContext gives up.
// A context may be current on one thread at a time here.
class GlSystemContext : public CountedMacObject<GlSystemContext> {};

// A view that draws with a GL context of its own, made for it on the view's pixel format and
// ending with the view. Main thread only, like every view.
class GlView : public MacView {
public:
    // Borrowed: the view owns it.
    virtual GlSystemContext* glContext() const = 0;
    // Which of the view's edges and sides follow its window's size.
    virtual void setAutoresizingMask(uint64_t mask) = 0;
    virtual MacRect frame() const = 0;
};

// The bits of a view's autoresizing mask.
namespace ViewResizing {
constexpr uint64_t widthSizable = 2;
constexpr uint64_t heightSizable = 16;
} // namespace ViewResizing

// The numbers of the attribute lists (zero-terminated; a size follows its attribute, the
// switches stand alone).
namespace GlAttribute {
constexpr int32_t doubleBuffer = 5;
constexpr int32_t colorSize = 8;
constexpr int32_t alphaSize = 11;
constexpr int32_t noRecovery = 72;
constexpr int32_t accelerated = 73;
constexpr int32_t profile = 99;
constexpr int32_t profileCore32 = 0x3200;
} // namespace GlAttribute

namespace GlContextSystem {

// On success *format holds one reference for the caller; it may stay null when nothing matches.
int32_t choosePixelFormat(const int32_t* attributes, GlPixelFormat** format);
void retainPixelFormat(GlPixelFormat* format);
void releasePixelFormat(GlPixelFormat* format);

// On success *context holds one reference for the caller, to be ended by destroyContext.
int32_t createContext(GlPixelFormat* format, GlSystemContext* share, GlSystemContext** context);
int32_t destroyContext(GlSystemContext* context);

// The application's context (a CGLContextObj of the system) as a context of ours, holding one
// reference for the caller: it keeps the application's context alive, and is let go with
// release, never with destroyContext. Null for null and for a handle that names no context.
GlSystemContext* adoptNativeContext(void* handle);

// The context object the application knows a context of ours by, for the public records;
// valid while the context lives. Null for null.
void* nativeContext(const GlSystemContext* context);

// Makes the context current on the calling thread; null releases the current one.
int32_t setCurrentContext(GlSystemContext* context);
// Releases whatever context is current on the calling thread.
void clearCurrentContext();
int32_t flushDrawable(GlSystemContext* context);

// A view of the frame drawing with the format; one reference for the caller, null when the
// system refuses.
GlView* makeView(MacRect frame, GlPixelFormat* format);

// Gives the texture bound to target on the context (current on the calling thread) the size and
// pixels of the surface's plane.
int32_t bindSurfaceToTexture(GlSystemContext* context, uint32_t target, uint32_t internalFormat, int32_t width,
                             int32_t height, uint32_t format, uint32_t type, MacSurface* surface, uint32_t plane);

} // namespace GlContextSystem

} // namespace Veyr::MacPlatform
