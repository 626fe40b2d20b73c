// The owner of one GL object name. GL names can be deleted only while their context is
// current, and owners die wherever their last reference goes, so the deletion is a GL job: it
// runs at once, nested in the running job or as a job of its own.
#pragma once

#include "common/Optional.h"
#include "render/RenderTextureId.h"
#include "render/RenderingBackend.h"
#include "render/opengl/BackendOGL.h"
#include "render/opengl/GlContext.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <glm/vec2.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace Veyr {

enum class GlResourceType : uint64_t { Buffer = 0, VertexArray = 1, Framebuffer = 2, Texture = 3, Shader = 4, Program = 5, Sync = 6 };

namespace Details {

// The name type of each kind and the GlContext operation that deletes it.
template <GlResourceType T>
struct GlResourceKind {
    using Name = GLuint;
};
template <>
struct GlResourceKind<GlResourceType::Sync> {
    using Name = GLsync;
};

void deleteGlName(GlContext& gl, GlResourceType type, GLuint name);
void deleteGlName(GlContext& gl, GlResourceType type, GLsync name);
// releases: the context's memory objects kept earlier, freed here when their work is done, and
// whether a wait for the GPU ran out on it, set when this one does.
void deleteGlMemoryObject(GlContext& gl, Backend_OGL::MemoryReleases& releases, GLuint memoryObject);

// A deletion job that failed (the context could not be made current) cannot leave a
// destructor: it is logged as one Error line and the name is dropped.
void logGlDeletionFailure(GlResourceType type, std::exception_ptr failure);

} // namespace Details

// Owned by the GL object that made the name (a mesh, a fence, a texture), used on that
// backend's one thread. The owner makes the name inside a GL job and stores it in id; a
// borrowed name (the default framebuffer, an application's texture) is never deleted. Holds a
// reference to its backend, so the backend outlives it. The constructors throw the null-pointer
// error for an empty backend and std::bad_cast for one that is not an OpenGL backend.
template <GlResourceType T>
class GlResource : public IBase, public Base_OGL {
public:
    using Name = typename Details::GlResourceKind<T>::Name;

    explicit GlResource(std::shared_ptr<IRenderingBackend> backend)
        : IBase(std::move(backend)), Base_OGL(static_cast<const IBase&>(*this))
    {
    }
    GlResource(std::shared_ptr<IRenderingBackend> backend, Name name, bool isBorrowed)
        : IBase(std::move(backend)), Base_OGL(static_cast<const IBase&>(*this)), id(name), borrowed(isBorrowed)
    {
    }
    // The source keeps its backend reference but no name; no GL call.
    GlResource(GlResource&& other)
        : IBase(other.backend()), Base_OGL(static_cast<const Base_OGL&>(other)), id(std::move(other.id)),
          borrowed(other.borrowed), memoryObject(other.memoryObject)
    {
        other.id.reset();
        other.memoryObject = 0;
    }
    GlResource(const GlResource&) = delete;
    GlResource& operator=(const GlResource&) = delete;
    GlResource& operator=(GlResource&&) = delete;

    ~GlResource()
    {
        if (!id)
            return;
        try {
            glRenderVoid([this](GlContext& gl) {
                // A job nested in an outer one may find the name already gone.
                if (!id)
                    return;
                const Name name = *id;
                id.reset();
                if (!borrowed)
                    Details::deleteGlName(gl, T, name);
                // After the name: the memory is the storage of the texture.
                if (memoryObject != 0)
                    Details::deleteGlMemoryObject(gl, memoryReleases(), std::exchange(memoryObject, 0u));
            });
        } catch (...) {
            Details::logGlDeletionFailure(T, std::current_exception());
        }
    }

    Optional<Name> id;
    bool borrowed = false;
    // Textures only: the imported memory object the name's storage lives in (0 for none),
    // deleted in the same job right after the name.
    GLuint memoryObject = 0;
};

// What the platform's render-texture sharing hooks hand back; a texture without a name means
// the platform made none.
struct Backend_OGL::PlatformSharedRenderTexture {
    GlResource<GlResourceType::Texture> texture;
    RenderTextureId id;
    glm::ivec2 size{0, 0};
};

} // namespace Veyr
