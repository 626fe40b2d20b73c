// The GL function table: the GL library loaded on the first GL call, each entry point looked up
// on its own first call and kept in an atomic slot.
#include "render/opengl/GlFunctionTable.h"

#include "common/Log.h"
#include "common/ThrowStream.h"

#include <atomic>
#include <dlfcn.h>
#include <type_traits>

#ifndef VEYR_OPENGL_LIBRARY
#error "VEYR_OPENGL_LIBRARY names the GL library to load; the build sets it"
#endif

// Every entry point in slot order: result, name, parameters, arguments. The wrappers are defined
// with qualified names, so an entry whose signature differs from its declaration in the header
// does not compile.
#define VEYR_GL_ENTRY_POINTS(X) \
    X(void, glAttachShader, (GLuint program, GLuint shader), (program, shader)) \
    X(void, glBindAttribLocation, (GLuint program, GLuint index, const GLchar* name), (program, index, name)) \
    X(void, glBindBuffer, (GLenum target, GLuint buffer), (target, buffer)) \
    X(void, glBindFragDataLocation, (GLuint program, GLuint color, const GLchar* name), (program, color, name)) \
    X(void, glBindFramebuffer, (GLenum target, GLuint framebuffer), (target, framebuffer)) \
    X(void, glBindRenderbuffer, (GLenum target, GLuint renderbuffer), (target, renderbuffer)) \
    X(void, glBindTexture, (GLenum target, GLuint texture), (target, texture)) \
    X(void, glBindVertexArray, (GLuint array), (array)) \
    X(void, glBlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor)) \
    X(void, glBufferData, (GLenum target, GLsizeiptr size, const void* data, GLenum usage), (target, size, data, usage)) \
    X(GLenum, glCheckFramebufferStatus, (GLenum target), (target)) \
    X(void, glClear, (GLbitfield mask), (mask)) \
    X(void, glClearColor, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha), (red, green, blue, alpha)) \
    X(GLenum, glClientWaitSync, (GLsync sync, GLbitfield flags, GLuint64 timeout), (sync, flags, timeout)) \
    X(void, glCompileShader, (GLuint shader), (shader)) \
    X(void, glCompressedTexImage2D, (GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height, GLint border, GLsizei imageSize, const void* data), (target, level, internalformat, width, height, border, imageSize, data)) \
    X(GLuint, glCreateProgram, (), ()) \
    X(GLuint, glCreateShader, (GLenum type), (type)) \
    X(void, glDebugMessageCallback, (GLDEBUGPROC callback, const void* userParam), (callback, userParam)) \
    X(void, glDeleteBuffers, (GLsizei n, const GLuint* buffers), (n, buffers)) \
    X(void, glDeleteFramebuffers, (GLsizei n, const GLuint* framebuffers), (n, framebuffers)) \
    X(void, glDeleteProgram, (GLuint program), (program)) \
    X(void, glDeleteRenderbuffers, (GLsizei n, const GLuint* renderbuffers), (n, renderbuffers)) \
    X(void, glDeleteShader, (GLuint shader), (shader)) \
    X(void, glDeleteSync, (GLsync sync), (sync)) \
    X(void, glDeleteTextures, (GLsizei n, const GLuint* textures), (n, textures)) \
    X(void, glDeleteVertexArrays, (GLsizei n, const GLuint* arrays), (n, arrays)) \
    X(void, glDetachShader, (GLuint program, GLuint shader), (program, shader)) \
    X(void, glDisable, (GLenum cap), (cap)) \
    X(void, glDrawElements, (GLenum mode, GLsizei count, GLenum type, const void* indices), (mode, count, type, indices)) \
    X(void, glEnable, (GLenum cap), (cap)) \
    X(void, glEnableVertexAttribArray, (GLuint index), (index)) \
    X(GLsync, glFenceSync, (GLenum condition, GLbitfield flags), (condition, flags)) \
    X(void, glFramebufferRenderbuffer, (GLenum target, GLenum attachment, GLenum renderbuffertarget, GLuint renderbuffer), (target, attachment, renderbuffertarget, renderbuffer)) \
    X(void, glFramebufferTexture, (GLenum target, GLenum attachment, GLuint texture, GLint level), (target, attachment, texture, level)) \
    X(void, glFramebufferTexture2D, (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level), (target, attachment, textarget, texture, level)) \
    X(void, glGenBuffers, (GLsizei n, GLuint* buffers), (n, buffers)) \
    X(void, glGenFramebuffers, (GLsizei n, GLuint* framebuffers), (n, framebuffers)) \
    X(void, glGenRenderbuffers, (GLsizei n, GLuint* renderbuffers), (n, renderbuffers)) \
    X(void, glGenTextures, (GLsizei n, GLuint* textures), (n, textures)) \
    X(void, glGenVertexArrays, (GLsizei n, GLuint* arrays), (n, arrays)) \
    X(GLint, glGetAttribLocation, (GLuint program, const GLchar* name), (program, name)) \
    X(GLenum, glGetError, (), ()) \
    X(void, glGetIntegerv, (GLenum pname, GLint* data), (pname, data)) \
    X(void, glGetProgramInfoLog, (GLuint program, GLsizei bufSize, GLsizei* length, GLchar* infoLog), (program, bufSize, length, infoLog)) \
    X(void, glGetProgramiv, (GLuint program, GLenum pname, GLint* params), (program, pname, params)) \
    X(void, glGetShaderInfoLog, (GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* infoLog), (shader, bufSize, length, infoLog)) \
    X(void, glGetShaderiv, (GLuint shader, GLenum pname, GLint* params), (shader, pname, params)) \
    X(void, glGetShaderSource, (GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* source), (shader, bufSize, length, source)) \
    X(const GLubyte*, glGetString, (GLenum name), (name)) \
    X(const GLubyte*, glGetStringi, (GLenum name, GLuint index), (name, index)) \
    X(void, glGetTexLevelParameteriv, (GLenum target, GLint level, GLenum pname, GLint* params), (target, level, pname, params)) \
    X(GLint, glGetUniformLocation, (GLuint program, const GLchar* name), (program, name)) \
    X(GLboolean, glIsEnabled, (GLenum cap), (cap)) \
    X(GLboolean, glIsFramebuffer, (GLuint framebuffer), (framebuffer)) \
    X(GLboolean, glIsTexture, (GLuint texture), (texture)) \
    X(void, glLinkProgram, (GLuint program), (program)) \
    X(void, glPixelStorei, (GLenum pname, GLint param), (pname, param)) \
    X(void, glRenderbufferStorage, (GLenum target, GLenum internalformat, GLsizei width, GLsizei height), (target, internalformat, width, height)) \
    X(void, glShaderSource, (GLuint shader, GLsizei count, const GLchar* const* string, const GLint* length), (shader, count, string, length)) \
    X(void, glTexImage2D, (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type, const void* pixels), (target, level, internalformat, width, height, border, format, type, pixels)) \
    X(void, glTexParameteri, (GLenum target, GLenum pname, GLint param), (target, pname, param)) \
    X(void, glUniform1f, (GLint location, GLfloat v0), (location, v0)) \
    X(void, glUniform2f, (GLint location, GLfloat v0, GLfloat v1), (location, v0, v1)) \
    X(void, glUniform4f, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3), (location, v0, v1, v2, v3)) \
    X(void, glUniformMatrix4fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat* value), (location, count, transpose, value)) \
    X(void, glUseProgram, (GLuint program), (program)) \
    X(void, glVertexAttribPointer, (GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const void* pointer), (index, size, type, normalized, stride, pointer)) \
    X(void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))

namespace Veyr {

namespace {

enum SlotIndex : size_t {
#define VEYR_GL_SLOT_INDEX(result, name, params, args) slot_##name,
    VEYR_GL_ENTRY_POINTS(VEYR_GL_SLOT_INDEX)
#undef VEYR_GL_SLOT_INDEX
    slotCount
};
static_assert(slotCount == kGlEntryPointCount, "one slot per entry point");

constexpr const char* kLibraryPath = VEYR_OPENGL_LIBRARY;

// The process's one record, constant-initialised (no constructor runs, none is needed before
// main) and never destroyed, so a GL call from a static destructor still finds it whole. The
// library is opened on the first call of any wrapper and never closed, since resolved entry
// points point into it.
//
// The handle is published with release order by the one thread that opens the library, and read
// with acquire order, so that the library's mapping happens before any use of its entry points.
// A slot is filled only after its filler has read the handle, and the handle is never taken
// back, so a filled slot means an opened library: the per-call path reads the slot alone, with
// acquire order against the filler's release, which carries the opening along. Two threads
// resolving one entry point store the same address.
struct GlModule {
    std::atomic<void*> slots[kGlEntryPointCount] = {};
    std::atomic<void*> handle{nullptr};

    // constexpr makes the initialisation constant, so that no dynamic initialiser can clear a
    // record that a GL call from another unit's static initialiser has already filled.
    constexpr GlModule() = default;

    // The record with the library opened (or its opening tried once).
    static GlModule& instance();
};

GlModule gModule;
static_assert(std::is_trivially_destructible_v<GlModule>, "stays whole until the process ends");

GlModule& GlModule::instance()
{
    static const bool opened = [] {
        void* handle = ::dlopen(kLibraryPath, RTLD_LAZY);
        if (!handle)
            Log(LogLevel::Warning) << "Unable to load OpenGL module at " << kLibraryPath;
        gModule.handle.store(handle, std::memory_order_release);
        return true;
    }();
    (void)opened;
    return gModule;
}

// Every call that does not find both the library and the entry point: the first call of the
// process, the first call of each entry point, and every call when something is missing.
__attribute__((noinline, cold)) void* resolveEntryPoint(size_t index, const char* name)
{
    GlModule& module = GlModule::instance();
    void* handle = module.handle.load(std::memory_order_acquire);
    if (!handle)
        Details::ThrowStream("Unable to invoke ") << name << ": opengl lib doesn't exist";
    if (void* function = module.slots[index].load(std::memory_order_acquire))
        return function;
    ::dlerror(); // so that the text below belongs to this look-up
    void* found = ::dlsym(handle, name);
    if (!found) {
        const char* error = ::dlerror();
        Details::ThrowStream("Unable to invoke ") << name << ": dlerror: " << (error ? error : "");
    }
    module.slots[index].store(found, std::memory_order_release);
    return found;
}

// The entry point of a slot. Without the library every slot stays empty (nothing fills one
// before the handle is found), so such a library fails every wrapper alike in the look-up.
inline void* entryPoint(size_t index, const char* name)
{
    if (void* function = gModule.slots[index].load(std::memory_order_acquire); __builtin_expect(function != nullptr, 1))
        return function;
    return resolveEntryPoint(index, name);
}

// The wrappers' addresses in slot order, for the test hook.
const void* const kWrappers[kGlEntryPointCount] = {
#define VEYR_GL_WRAPPER_ADDRESS(result, name, params, args) reinterpret_cast<const void*>(&GL::name),
    VEYR_GL_ENTRY_POINTS(VEYR_GL_WRAPPER_ADDRESS)
#undef VEYR_GL_WRAPPER_ADDRESS
};

const char* const kNames[kGlEntryPointCount] = {
#define VEYR_GL_NAME(result, name, params, args) #name,
    VEYR_GL_ENTRY_POINTS(VEYR_GL_NAME)
#undef VEYR_GL_NAME
};

size_t slotOfWrapper(const void* wrapper)
{
    for (size_t i = 0; i < kGlEntryPointCount; ++i)
        if (kWrappers[i] == wrapper)
            return i;
    Details::ThrowStream("not a GL wrapper");
}

} // namespace

std::vector<std::string> resolvedGlEntryPoints()
{
    std::vector<std::string> names;
    for (size_t i = 0; i < kGlEntryPointCount; ++i)
        if (gModule.slots[i].load(std::memory_order_relaxed))
            names.emplace_back(kNames[i]);
    return names;
}

void* Details::replaceGlSlot(const void* wrapper, void* function)
{
    const size_t index = slotOfWrapper(wrapper);
    void* previous = entryPoint(index, kNames[index]);
    gModule.slots[index].store(function, std::memory_order_release);
    return previous;
}

void Details::restoreGlSlot(const void* wrapper, void* function)
{
    gModule.slots[slotOfWrapper(wrapper)].store(function, std::memory_order_release);
}

} // namespace Veyr

#define VEYR_GL_DEFINE_WRAPPER(result, name, params, args) \
    result GL::name params \
    { \
        using Function = result(*) params; \
        return reinterpret_cast<Function>(Veyr::entryPoint(Veyr::slot_##name, #name)) args; \
    }
VEYR_GL_ENTRY_POINTS(VEYR_GL_DEFINE_WRAPPER)
#undef VEYR_GL_DEFINE_WRAPPER
