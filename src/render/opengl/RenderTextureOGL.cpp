// A render texture's framebuffer, built around the texture before the target exists, so that
// a framebuffer GL refuses leaves no target and no GL name behind.
#include "render/opengl/RenderTextureOGL.h"

#include "common/ThrowStream.h"
#include "render/RenderPass.h"
#include "render/opengl/GlContext.h"
#include "render/opengl/GlPlatform.h"
#include "render/opengl/GlRenderPass.h"
#include "render/opengl/TextureOGL.h"

namespace Veyr {

// Carries what build makes to the private constructor, since the base needs the construction data
// and the member needs the framebuffer, and both come out of one GL sequence.
struct RenderTexture_OGL::Parts {
    IRenderTexture::Construction construction;
    std::shared_ptr<Framebuffer> framebuffer;
};

// The backend is copied, not moved, into the delegated call: build reads it in the same argument
// list, and the order of evaluation is unspecified.
RenderTexture_OGL::RenderTexture_OGL(GlContext& gl, std::shared_ptr<IRenderingBackend> backend,
                                     GlResource<GlResourceType::Texture> texture, RenderTextureId id, glm::ivec2 size)
    : RenderTexture_OGL(backend, build(gl, backend, std::move(texture), std::move(id), size))
{
}

RenderTexture_OGL::RenderTexture_OGL(std::shared_ptr<IRenderingBackend> backend, Parts parts)
    : IRenderTexture(std::move(backend), std::move(parts.construction)), Base_OGL(static_cast<const IBase&>(*this)),
      framebuffer(std::move(parts.framebuffer))
{
}

// Runs before any base or member of the target is constructed, so it must work from its arguments
// alone.
RenderTexture_OGL::Parts RenderTexture_OGL::build(GlContext& gl, const std::shared_ptr<IRenderingBackend>& backend,
                                                  GlResource<GlResourceType::Texture> texture, RenderTextureId id,
                                                  glm::ivec2 size)
{
    if (!texture.id)
        Details::ThrowStream("null id");
    // Taken while id is still intact; it is moved into the result at the end.
    const GlTexType target = Details::renderTextureTarget(id);
    const unsigned name = *texture.id;
    gl.bindTexture(target, name);
    gl.texParameter(target, GlTexParamType::MagFilter, GlTexParamValue::Linear);
    // GL's default minifying filter for 2D textures reads mipmaps; Linear needs the base level
    // only.
    gl.texParameter(target, GlTexParamType::MinFilter, GlTexParamValue::Linear);
    gl.texParameter(target, GlTexParamType::WrapS, GlTexParamValue::ClampToEdge);
    gl.texParameter(target, GlTexParamType::WrapT, GlTexParamValue::ClampToEdge);

    // Owned before it is judged: an incomplete framebuffer is deleted on the way out.
    auto framebuffer = std::make_shared<Framebuffer>(backend, gl.genFramebuffer(), false);
    // The attachment goes to the bound framebuffer, so binding comes before it and the
    // completeness check after it.
    gl.bindFramebuffer(*framebuffer->id);
    gl.framebufferTexture(name, target);
    gl.checkFramebufferComplete();

    // Until here the texture parameter owns the name, so an earlier throw releases it through its
    // destructor.
    auto owner = std::make_shared<Texture_OGL>(backend, std::move(texture), target, size);
    return Parts{IRenderTexture::Construction{std::move(owner), std::move(id)}, std::move(framebuffer)};
}

std::unique_ptr<IRenderPass> RenderTexture_OGL::createRenderPassImpl()
{
    // Needs the target to be held by a shared_ptr already; the pass then keeps it alive.
    std::shared_ptr<IRenderTarget> self = shared_from_this();
    // The empty present function sends the pass down its fence path.
    return std::make_unique<GlRenderPass>(std::move(self), framebuffer, GlPresentFunction());
}

} // namespace Veyr
