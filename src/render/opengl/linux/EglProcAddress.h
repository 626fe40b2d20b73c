// The one way the library looks up entry points by name through eglGetProcAddress (GL
// extension functions, EGL extension functions), so that a test can answer the look-ups
// without another driver.
#pragma once

namespace Veyr {

using EglProc = void (*)();
using EglProcLookup = EglProc (*)(const char* name);

// eglGetProcAddress, or the lookup a test put in its place. Null when the name is unknown.
// Any thread.
EglProc eglProcAddress(const char* name);

// Test hook: while it lives, eglProcAddress answers through lookup instead; original() is what
// answered before, for a lookup that forwards. Make and end it while no other thread looks up;
// hooks end in the reverse order of their making.
class EglProcLookupHook {
public:
    explicit EglProcLookupHook(EglProcLookup lookup);
    ~EglProcLookupHook();

    EglProcLookupHook(const EglProcLookupHook&) = delete;
    EglProcLookupHook& operator=(const EglProcLookupHook&) = delete;

    EglProcLookup original() const { return original_; }

private:
    EglProcLookup original_;
};

} // namespace Veyr
