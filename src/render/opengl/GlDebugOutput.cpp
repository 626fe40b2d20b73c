// GL debug output into the log.
#include "render/opengl/GlDebugOutput.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "render/opengl/GlFunctionTable.h"

#include <cstring>
#include <string>

namespace Veyr {

// Switches on GL's debug messages and writes each one to the log. Once the first function has
// installed the callback, GL itself drives the rest: it calls logGlDebugMessage, which gets a
// level from logLevelForGlSeverity and then writes one line. Both ends catch exceptions, so
// neither the set-up nor a message can throw into the caller.
void enableGlDebugOutputIfPossible(const std::function<bool()>& hasKhrDebug, const void* userParameter) noexcept
{
    try {
        if (hasKhrDebug()) {
            GL::glEnable(GL_DEBUG_OUTPUT);
            GL::glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
            // GL hands userParameter back unchanged with each message; the callback only prints
            // the pointer and never follows it.
            GL::glDebugMessageCallback(&logGlDebugMessage, userParameter);
            Log(LogLevel::Debug) << "Enabled GL debug output";
        } else {
            Log(LogLevel::Debug) << "Not enabling GL debug output because GL_KHR_debug is not supported";
        }
    } catch (...) {
        Log(LogLevel::Error) << "Unable to enable gl debug output: " << CurrentExceptionMessage();
    }
}

LogLevel logLevelForGlSeverity(GLenum severity)
{
    switch (severity) {
    case GL_DEBUG_SEVERITY_HIGH:
        return LogLevel::Error;
    case GL_DEBUG_SEVERITY_MEDIUM:
        return LogLevel::Warning;
    case GL_DEBUG_SEVERITY_LOW:
    case GL_DEBUG_SEVERITY_NOTIFICATION:
        return LogLevel::Debug;
    default:
        // An unknown severity therefore yields two Error lines, this one and then the message
        // itself.
        Log(LogLevel::Error) << "Uknown gl severity level: " << static_cast<unsigned>(severity);
        return LogLevel::Error;
    }
}

void GLAPIENTRY logGlDebugMessage(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                  const GLchar* message, const void* userParameter)
{
    try {
        const LogLevel level = logLevelForGlSeverity(severity);
        // Stays 0 for a null message, so the string below is built from an empty literal and no
        // null pointer is read.
        size_t size = 0;
        if (message)
            size = length >= 0 ? static_cast<size_t>(length) : std::strlen(message);
        // The explicit size cuts the text: length 4 with "abcdef" logs "abcd".
        Log(level) << "GL Debug(" << userParameter << ", " << static_cast<unsigned>(source) << ", "
                   << static_cast<unsigned>(type) << ", " << static_cast<unsigned>(id)
                   << "): " << std::string(message ? message : "", size);
    } catch (...) {
        // Nothing may leave a callback that GL calls from inside the application's GL call.
    }
}

} // namespace Veyr
