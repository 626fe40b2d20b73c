// The OpenGL backend's render pass: walks its cameras and entity trees into the target's
// framebuffer, then presents a back buffer or fences a render texture.
#pragma once

#include "render/RenderPass.h"
#include "render/opengl/BackendOGL.h"
#include "render/opengl/GlBackbuffer.h"
#include "render/opengl/GlResource.h"

#include <memory>

namespace Veyr {

class IRenderTarget;

// Made by the targets' createRenderPassImpl; used on the backend's thread. Keeps the target's
// framebuffer alive. The waiter a draw returns holds the pass's frame timer and its fence, not
// the pass, so it may be called after the pass is gone, on a thread that may use the backend.
class GlRenderPass : public IRenderPass, public Base_OGL {
public:
    using Framebuffer = GlResource<GlResourceType::Framebuffer>;

    // present is empty for a render texture. No GL call.
    GlRenderPass(std::shared_ptr<IRenderTarget> target, std::shared_ptr<Framebuffer> framebuffer,
                 const GlPresentFunction& present);

    // Throws "null id" before any GL work when the framebuffer has no name.
    Waiter drawImpl(LoadAction action, bool wantTiming) override;

    const std::shared_ptr<Framebuffer> framebuffer;
    const GlPresentFunction present;

private:
    void drawItems(GlContext& gl);
    Waiter timing(GlContext& gl, bool wantTiming);
};

} // namespace Veyr
