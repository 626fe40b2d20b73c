// Entry-point look-up through EGL.
#include "render/opengl/linux/EglProcAddress.h"

#include <EGL/egl.h>

#include <atomic>

namespace Veyr {

namespace {

EglProc lookUpThroughEgl(const char* name) { return ::eglGetProcAddress(name); }

// Atomic: look-ups run on rendering threads while a test swaps the hook on its own thread.
std::atomic<EglProcLookup> currentLookup{&lookUpThroughEgl};

} // namespace

EglProc eglProcAddress(const char* name) { return currentLookup.load(std::memory_order_acquire)(name); }

EglProcLookupHook::EglProcLookupHook(EglProcLookup lookup)
    : original_(currentLookup.exchange(lookup, std::memory_order_acq_rel))
{
}

EglProcLookupHook::~EglProcLookupHook() { currentLookup.store(original_, std::memory_order_release); }

} // namespace Veyr
