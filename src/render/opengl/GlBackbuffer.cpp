// The back buffer's size follows the window it presents into.
#include "render/opengl/GlBackbuffer.h"

#include "common/ThrowStream.h"
#include "render/RenderPass.h"

namespace Veyr {

GlBackbuffer::GlBackbuffer(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size, GlPresentFunction presentFn)
    : IRenderTarget(backend, size, false), framebuffer(std::make_shared<Framebuffer>(std::move(backend), 0, true)),
      present(std::move(presentFn))
{
}

std::unique_ptr<IRenderPass> GlBackbuffer::createRenderPassImpl()
{
    // Passes on GL targets come with the drawing code.
    Details::ThrowStream("Not implemented");
}

glm::ivec2 GlBackbuffer::computeCurrentSize(glm::ivec2 requested)
{
    if (IWindow* window = backend()->getWindow())
        return window->contentSize();
    return requested;
}

} // namespace Veyr
