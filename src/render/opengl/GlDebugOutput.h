// GL's debug output (GL_KHR_debug) routed into the library's log: switching it on for the
// current context, and the callback that turns each GL message into one log line.
#pragma once

#include "common/LogLevel.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <functional>

namespace Veyr {

// Switches debug output on for the context current on the calling thread when hasKhrDebug()
// says GL_KHR_debug is there: GL_DEBUG_OUTPUT and GL_DEBUG_OUTPUT_SYNCHRONOUS enabled (so messages
// arrive on the thread of the failing call), logGlDebugMessage installed with userParameter, and
// Debug "Enabled GL debug output". Otherwise Debug "Not enabling GL debug output because
// GL_KHR_debug is not supported". Never throws: a failure, of hasKhrDebug() too, is logged as
// Error "Unable to enable gl debug output: " + its message. The GL context wrapper calls it with
// its own extension test and itself as the user parameter.
void enableGlDebugOutputIfPossible(const std::function<bool()>& hasKhrDebug, const void* userParameter) noexcept;

// The log level of a GL debug message's severity: high Error, medium Warning, low and
// notification Debug; any other logs Error "Uknown gl severity level: " + the number first and
// is Error.
LogLevel logLevelForGlSeverity(GLenum severity);

// GL's debug callback: one line at the severity's level, "GL Debug(" + the user parameter as a
// pointer + ", " + source + ", " + type + ", " + id + "): " + the message's first `length`
// characters (the whole zero-terminated text when length is negative). Swallows every exception:
// it runs inside a GL call of whatever code made it.
void GLAPIENTRY logGlDebugMessage(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                  const GLchar* message, const void* userParameter);

} // namespace Veyr
