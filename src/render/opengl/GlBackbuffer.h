// The OpenGL backend's back buffer: the default framebuffer of the variant's drawable, which a
// pass presents after drawing into it.
#pragma once

#include "render/RenderTarget.h"
#include "render/opengl/GlResource.h"

#include <glm/vec2.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace Veyr {

// Presents the frame a pass drew and stores the display's frame interval into its argument;
// returns a function that blocks until the frame's vertical sync and gives its time, or an
// empty one when the variant cannot wait for it.
using GlPresentFunction =
    std::function<std::function<std::chrono::system_clock::time_point()>(std::chrono::microseconds&)>;

// Made by Backend_OGL::createBackbufferImpl, owned by shared pointers, used on the backend's one
// thread; not lockable. The framebuffer is name 0, borrowed: it is never deleted.
class GlBackbuffer : public IRenderTarget {
public:
    using Framebuffer = GlResource<GlResourceType::Framebuffer>;

    // No GL call.
    GlBackbuffer(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size, GlPresentFunction present);

    // std::bad_weak_ptr when no shared pointer owns this target.
    std::unique_ptr<IRenderPass> createRenderPassImpl() override;
    // The content size of the backend's window, the request itself without a window.
    glm::ivec2 computeCurrentSize(glm::ivec2 requested) override;

    const std::shared_ptr<Framebuffer> framebuffer;
    const GlPresentFunction present;
};

} // namespace Veyr
