// An EGL error code as it is written into log lines and error texts.
#pragma once

#include "common/TextBuilder.h"

#include <EGL/egl.h>

#include <string>

namespace Veyr {

// Known codes print as their EGL names ("EGL_BAD_SURFACE"), any other as "eglError(<code>)".
struct EGLError {
    EGLint code;
};

// The error eglGetError reports for the last EGL call of this thread. Read it right after the
// failing call: the next EGL call resets it.
inline EGLError lastEGLError() { return EGLError{::eglGetError()}; }

std::string toString(EGLError error);

namespace Details {
void append(TextBuilder& b, EGLError error);
} // namespace Details

} // namespace Veyr
