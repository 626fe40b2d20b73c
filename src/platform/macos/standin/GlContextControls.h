// Test controls of the stand-in GL contexts: failures to inject per call, and what the library
// asked for.
#pragma once

#include "render/opengl/macos/GlContextSystem.h"

#include <cstdint>
#include <vector>

namespace Veyr::MacStandIn {

// The status the stand-in answers when EGL itself refuses (no display, no context, a context
// current elsewhere).
constexpr int32_t eglRefused = 10002;
// An attribute list the stand-in cannot read.
constexpr int32_t unknownAttribute = 10000;

enum class GlCall { ChoosePixelFormat, CreateContext, SetCurrentContext, DestroyContext, BindSurface, Count };

// Until cleared (status 0), the call answers this status and does nothing else.
void failGlCall(GlCall call, int32_t status);
void clearGlFailures();

// The attribute list of the last choosePixelFormat, its terminating 0 included.
std::vector<int32_t> lastPixelFormatAttributes();

struct SurfaceBinding {
    uint32_t target = 0;
    uint32_t internalFormat = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t format = 0;
    uint32_t type = 0;
    uint32_t plane = 0;
    uint32_t surfaceId = 0;
};
// Every successful bindSurfaceToTexture since the last clear.
std::vector<SurfaceBinding> surfaceBindings();
void clearSurfaceBindings();

// Counts since the process started.
uint64_t setCurrentCount();
uint64_t flushCount();

// The last view made, as the library set it up.
struct GlViewRecord {
    MacPlatform::GlView* view = nullptr;
    MacPlatform::MacRect frame;
    uint64_t autoresizingMask = 0;
    bool madeOnMainLoop = false;
};
GlViewRecord lastGlView();
// While set, makeView answers null.
void refuseGlViews(bool refuse);

// The context current on the calling thread, as the stand-in last made it; null for none.
MacPlatform::GlSystemContext* currentContext();

} // namespace Veyr::MacStandIn
