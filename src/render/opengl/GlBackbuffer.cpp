// The back buffer's size follows the window it presents into.
#include "render/opengl/GlBackbuffer.h"

#include "common/ThrowStream.h"
#include "render/RenderPass.h"
#include "render/opengl/GlRenderPass.h"

namespace Veyr {

// The base class is built before the members, so backend is still intact when it is passed there;
// the framebuffer, built afterwards, takes it over.
GlBackbuffer::GlBackbuffer(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size, GlPresentFunction presentFn)
    : IRenderTarget(backend, size, false), framebuffer(std::make_shared<Framebuffer>(std::move(backend), 0, true)),
      present(std::move(presentFn))
{
}

std::unique_ptr<IRenderPass> GlBackbuffer::createRenderPassImpl()
{
    std::shared_ptr<IRenderTarget> self = shared_from_this();
    // The target's own framebuffer and present function go along, so passes of one target draw
    // into name 0 and present alike.
    return std::make_unique<GlRenderPass>(std::move(self), framebuffer, present);
}

glm::ivec2 GlBackbuffer::computeCurrentSize(glm::ivec2 requested)
{
    if (IWindow* window = backend()->getWindow())
        return window->contentSize();
    return requested;
}

} // namespace Veyr
