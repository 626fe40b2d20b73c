// The GL entry points of the library, one wrapper per entry point under the standard name and
// signature in namespace GL. The library links no GL library: each wrapper looks its entry point
// up on its first call in the GL library named by the build (VEYR_OPENGL_LIBRARY, by default the
// vendor-neutral "libOpenGL.so.0"), which is loaded on the first call of any wrapper and never
// closed. The wrappers are exported, so that the programs of the runtime that link the library
// reach GL the same way.
//
// Any thread may call a wrapper; the call needs a GL context current on that thread, which is the
// caller's business. A wrapper throws std::runtime_error "Unable to invoke <name>: opengl lib
// doesn't exist" when the library could not be loaded, and "Unable to invoke <name>: dlerror:
// <text>" when it lacks the entry point (looked up again on the next call). GL errors of the
// call itself are not looked at. After the first call a wrapper takes no lock, allocates nothing
// and looks nothing up.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstddef>
#include <string>
#include <vector>

#define VEYR_GL_WRAPPER __attribute__((visibility("default")))

namespace GL {

VEYR_GL_WRAPPER void glAttachShader(GLuint program, GLuint shader);
VEYR_GL_WRAPPER void glBindAttribLocation(GLuint program, GLuint index, const GLchar* name);
VEYR_GL_WRAPPER void glBindBuffer(GLenum target, GLuint buffer);
VEYR_GL_WRAPPER void glBindFragDataLocation(GLuint program, GLuint color, const GLchar* name);
VEYR_GL_WRAPPER void glBindFramebuffer(GLenum target, GLuint framebuffer);
VEYR_GL_WRAPPER void glBindRenderbuffer(GLenum target, GLuint renderbuffer);
VEYR_GL_WRAPPER void glBindTexture(GLenum target, GLuint texture);
VEYR_GL_WRAPPER void glBindVertexArray(GLuint array);
VEYR_GL_WRAPPER void glBlendFunc(GLenum sfactor, GLenum dfactor);
VEYR_GL_WRAPPER void glBufferData(GLenum target, GLsizeiptr size, const void* data, GLenum usage);
VEYR_GL_WRAPPER GLenum glCheckFramebufferStatus(GLenum target);
VEYR_GL_WRAPPER void glClear(GLbitfield mask);
VEYR_GL_WRAPPER void glClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
VEYR_GL_WRAPPER GLenum glClientWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout);
VEYR_GL_WRAPPER void glCompileShader(GLuint shader);
VEYR_GL_WRAPPER void glCompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height, GLint border, GLsizei imageSize, const void* data);
VEYR_GL_WRAPPER GLuint glCreateProgram();
VEYR_GL_WRAPPER GLuint glCreateShader(GLenum type);
VEYR_GL_WRAPPER void glDebugMessageCallback(GLDEBUGPROC callback, const void* userParam);
VEYR_GL_WRAPPER void glDeleteBuffers(GLsizei n, const GLuint* buffers);
VEYR_GL_WRAPPER void glDeleteFramebuffers(GLsizei n, const GLuint* framebuffers);
VEYR_GL_WRAPPER void glDeleteProgram(GLuint program);
VEYR_GL_WRAPPER void glDeleteRenderbuffers(GLsizei n, const GLuint* renderbuffers);
VEYR_GL_WRAPPER void glDeleteShader(GLuint shader);
VEYR_GL_WRAPPER void glDeleteSync(GLsync sync);
VEYR_GL_WRAPPER void glDeleteTextures(GLsizei n, const GLuint* textures);
VEYR_GL_WRAPPER void glDeleteVertexArrays(GLsizei n, const GLuint* arrays);
VEYR_GL_WRAPPER void glDetachShader(GLuint program, GLuint shader);
VEYR_GL_WRAPPER void glDisable(GLenum cap);
VEYR_GL_WRAPPER void glDrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices);
VEYR_GL_WRAPPER void glEnable(GLenum cap);
VEYR_GL_WRAPPER void glEnableVertexAttribArray(GLuint index);
VEYR_GL_WRAPPER GLsync glFenceSync(GLenum condition, GLbitfield flags);
VEYR_GL_WRAPPER void glFramebufferRenderbuffer(GLenum target, GLenum attachment, GLenum renderbuffertarget, GLuint renderbuffer);
VEYR_GL_WRAPPER void glFramebufferTexture(GLenum target, GLenum attachment, GLuint texture, GLint level);
VEYR_GL_WRAPPER void glFramebufferTexture2D(GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level);
VEYR_GL_WRAPPER void glGenBuffers(GLsizei n, GLuint* buffers);
VEYR_GL_WRAPPER void glGenFramebuffers(GLsizei n, GLuint* framebuffers);
VEYR_GL_WRAPPER void glGenRenderbuffers(GLsizei n, GLuint* renderbuffers);
VEYR_GL_WRAPPER void glGenTextures(GLsizei n, GLuint* textures);
VEYR_GL_WRAPPER void glGenVertexArrays(GLsizei n, GLuint* arrays);
VEYR_GL_WRAPPER GLint glGetAttribLocation(GLuint program, const GLchar* name);
VEYR_GL_WRAPPER GLenum glGetError();
VEYR_GL_WRAPPER void glGetIntegerv(GLenum pname, GLint* data);
VEYR_GL_WRAPPER void glGetProgramInfoLog(GLuint program, GLsizei bufSize, GLsizei* length, GLchar* infoLog);
VEYR_GL_WRAPPER void glGetProgramiv(GLuint program, GLenum pname, GLint* params);
VEYR_GL_WRAPPER void glGetShaderInfoLog(GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* infoLog);
VEYR_GL_WRAPPER void glGetShaderiv(GLuint shader, GLenum pname, GLint* params);
VEYR_GL_WRAPPER void glGetShaderSource(GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* source);
VEYR_GL_WRAPPER const GLubyte* glGetString(GLenum name);
VEYR_GL_WRAPPER const GLubyte* glGetStringi(GLenum name, GLuint index);
VEYR_GL_WRAPPER void glGetTexLevelParameteriv(GLenum target, GLint level, GLenum pname, GLint* params);
VEYR_GL_WRAPPER GLint glGetUniformLocation(GLuint program, const GLchar* name);
VEYR_GL_WRAPPER GLboolean glIsEnabled(GLenum cap);
VEYR_GL_WRAPPER GLboolean glIsFramebuffer(GLuint framebuffer);
VEYR_GL_WRAPPER GLboolean glIsTexture(GLuint texture);
VEYR_GL_WRAPPER void glLinkProgram(GLuint program);
VEYR_GL_WRAPPER void glPixelStorei(GLenum pname, GLint param);
VEYR_GL_WRAPPER void glRenderbufferStorage(GLenum target, GLenum internalformat, GLsizei width, GLsizei height);
VEYR_GL_WRAPPER void glShaderSource(GLuint shader, GLsizei count, const GLchar* const* string, const GLint* length);
VEYR_GL_WRAPPER void glTexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type, const void* pixels);
VEYR_GL_WRAPPER void glTexParameteri(GLenum target, GLenum pname, GLint param);
VEYR_GL_WRAPPER void glUniform1f(GLint location, GLfloat v0);
VEYR_GL_WRAPPER void glUniform2f(GLint location, GLfloat v0, GLfloat v1);
VEYR_GL_WRAPPER void glUniform4f(GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3);
VEYR_GL_WRAPPER void glUniformMatrix4fv(GLint location, GLsizei count, GLboolean transpose, const GLfloat* value);
VEYR_GL_WRAPPER void glUseProgram(GLuint program);
VEYR_GL_WRAPPER void glVertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const void* pointer);
VEYR_GL_WRAPPER void glViewport(GLint x, GLint y, GLsizei width, GLsizei height);

} // namespace GL

namespace Veyr {

// The number of entry points the table holds.
constexpr size_t kGlEntryPointCount = 69;

// Test hook: the names of the entry points resolved so far, in slot order.
VEYR_EXPORT std::vector<std::string> resolvedGlEntryPoints();

namespace Details {
// For GlSlotShim only. Each throws "not a GL wrapper" for an address that is not one of GL::.
// Resolves the wrapper's slot as its first call would (and throws as it would), then puts the
// function in its place; returns what the slot held.
VEYR_EXPORT void* replaceGlSlot(const void* wrapper, void* function);
// Puts a function back into the wrapper's slot, without any look-up.
VEYR_EXPORT void restoreGlSlot(const void* wrapper, void* function);
} // namespace Details

// Test hook: while it lives, calls of one GL:: wrapper reach the shim instead of the entry point,
// so that a test can count or answer GL calls; original() is what the slot held before (the
// entry point, unless another shim sat there), for a shim that forwards. The slot gets it back
// when the shim ends, so shims of one wrapper end in the reverse order of their making. Making
// a shim while the library is missing throws as the wrapper would.
//     static PFNGLBINDTEXTUREPROC realBind;
//     GlSlotShim shim(&GL::glBindTexture, +[](GLenum t, GLuint n) { ++binds; realBind(t, n); });
//     realBind = shim.original();
template <class R, class... A>
class GlSlotShim {
public:
    using Function = R (*)(A...);

    GlSlotShim(R (*wrapper)(A...), Function shim)
        : wrapper_(reinterpret_cast<const void*>(wrapper)),
          original_(reinterpret_cast<Function>(Details::replaceGlSlot(wrapper_, reinterpret_cast<void*>(shim))))
    {
    }
    ~GlSlotShim() { Details::restoreGlSlot(wrapper_, reinterpret_cast<void*>(original_)); }

    GlSlotShim(const GlSlotShim&) = delete;
    GlSlotShim& operator=(const GlSlotShim&) = delete;

    Function original() const { return original_; }

private:
    const void* wrapper_;
    Function original_;
};

} // namespace Veyr
