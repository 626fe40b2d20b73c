// Opening another process's render texture as a GL texture: its memory, exported as an opaque
// descriptor, imported into a GL memory object that becomes the storage of a new texture name.
// The same steps serve every Linux variant of the OpenGL backend.
#pragma once

#include "render/RenderEnums.h"
#include "render/RenderTextureId.h"
#include "render/opengl/BackendOGL.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <memory>

namespace Veyr {

class GlContext;

// The memory-object extension functions of the current context, looked up by name through
// eglProcAddress (under GLX too) on first use and kept for the life of the process. A name the
// driver does not know throws "<name> missing despite <extension>"; the failure is not
// remembered, so the next call looks up again. Any thread; concurrent first calls look up once.
// Outside namespace GL: the library exports that namespace's gl* names, and these are internal.
namespace GlExt {
void glCreateMemoryObjectsEXT(GLsizei count, GLuint* memoryObjects);
void glImportMemoryFdEXT(GLuint memory, GLuint64 size, GLenum handleType, GLint fd);
void glTextureStorageMem2DEXT(GLuint texture, GLsizei levels, GLenum internalFormat, GLsizei width, GLsizei height,
                              GLuint memory, GLuint64 offset);
void glDeleteMemoryObjectsEXT(GLsizei count, const GLuint* memoryObjects);

// Test hook: forgets what was looked up, so the next call of each looks up again. Only while
// no other thread calls them.
void forgetEntryPoints();
} // namespace GlExt

// Runs inside a GL job of the backend. Access must be Read or ReadWrite ("OpenGLBackend:
// unexpected shared texture access mode (should be Read or ReadWrite): <access>"), the id valid
// ("RenderTextureId not valid: <id>") and its memory at least width × height × 4 bytes
// ("OpenGLBackend: shared texture memory too small: ..."), all judged before any GL call. The
// result holds a new texture name whose storage is the imported memory (RGBA8, one level), the
// id (no longer holding the descriptor: GL owns it from the import on) and the image size. The
// memory object is deleted with the texture name. std::bad_weak_ptr when no shared pointer owns
// the backend.
Backend_OGL::PlatformSharedRenderTexture importSharedRenderTexture(Backend_OGL& backend, GlContext& gl,
                                                                   RenderTextureId id, SharedTextureAccess access);

} // namespace Veyr
