// The OpenGL backend's render texture: a texture with a framebuffer object around it, made
// locally or through the variant's sharing hooks so that another process can open it.
#pragma once

#include "render/RenderTarget.h"
#include "render/RenderTextureId.h"
#include "render/opengl/BackendOGL.h"
#include "render/opengl/GlResource.h"

#include <glm/vec2.hpp>

#include <memory>

namespace Veyr {

class GlContext;

// Owned by shared pointers (a pass holds one); used on its backend's one thread. The
// framebuffer is shared with every pass made on the target, so it lives until the last of them
// is gone; the texture lives with the Texture_OGL the base holds.
class RenderTexture_OGL : public IRenderTexture, public Base_OGL {
public:
    using Framebuffer = GlResource<GlResourceType::Framebuffer>;

    // Runs inside a job of the backend. The texture must hold a name ("null id" otherwise); it
    // becomes colour attachment 0 of a new framebuffer, which must be complete ("Incomplete
    // framebuffer: ..."; both names are released then). Texture and framebuffer stay bound.
    RenderTexture_OGL(GlContext& gl, std::shared_ptr<IRenderingBackend> backend,
                      GlResource<GlResourceType::Texture> texture, RenderTextureId id, glm::ivec2 size);

    // std::bad_weak_ptr when no shared pointer owns this target.
    std::unique_ptr<IRenderPass> createRenderPassImpl() override;

    const std::shared_ptr<Framebuffer> framebuffer;

private:
    struct Parts;
    RenderTexture_OGL(std::shared_ptr<IRenderingBackend> backend, Parts parts);
    static Parts build(GlContext& gl, const std::shared_ptr<IRenderingBackend>& backend,
                       GlResource<GlResourceType::Texture> texture, RenderTextureId id, glm::ivec2 size);
};

} // namespace Veyr
