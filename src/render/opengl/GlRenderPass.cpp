// Drawing a pass: clearing, the viewport and view-projection of each camera, the entity trees,
// and what the caller waits on afterwards.
#include "render/opengl/GlRenderPass.h"

#include "common/ThrowStream.h"
#include "render/Camera.h"
#include "render/RenderTarget.h"
#include "render/opengl/FenceOGL.h"
#include "render/opengl/GlContext.h"
#include "render/opengl/GlEntity.h"

#include <glm/mat4x4.hpp>

#include <array>
#include <chrono>
#include <utility>

namespace Veyr {

// IRenderPass is initialised first, so Base_OGL can be built from the IBase part of this same
// object.
GlRenderPass::GlRenderPass(std::shared_ptr<IRenderTarget> target, std::shared_ptr<Framebuffer> framebuffer_,
                           const GlPresentFunction& present_)
    : IRenderPass(std::move(target)), Base_OGL(static_cast<const IBase&>(*this)),
      framebuffer(std::move(framebuffer_)), present(present_)
{
}

IRenderPass::Waiter GlRenderPass::drawImpl(LoadAction action, bool wantTiming)
{
    if (!framebuffer || !framebuffer->id)
        Details::ThrowStream("null id");
    nextState().framebuffer = *framebuffer->id;

    return glRender([&](GlContext& gl) -> Waiter {
        if (action == LoadAction::Clear) {
            // A GL clear acts on whichever framebuffer is bound, so the pending state has to be
            // applied before it.
            setGlState(gl, nextState());
            const glm::vec4 colour = target()->clearColor();
            gl.clearColor(colour.r, colour.g, colour.b, colour.a);
            gl.clear(GlBufferBit::Color);
        }
        drawItems(gl);
        // Comes last so that the fence or the present follows the commands just issued.
        return timing(gl, wantTiming);
    });
}

// Items are walked in order: a camera sets the matrix, layer mask and viewport for its own item's
// entity and for those after it, until the next camera. Entities ahead of the first camera get the
// identity matrix and a mask with all bits set.
void GlRenderPass::drawItems(GlContext& gl)
{
    const glm::ivec2 size = targetSize();
    glm::mat4 viewProjection(1.f);
    uint32_t mask = ~0u;
    // Corners in GL's bottom-up pixels; the viewport is written only when they change, so that
    // cameras sharing one rectangle cost one viewport call.
    glm::ivec2 lastOrigin(0, 0);
    glm::ivec2 lastFar(0, 0);

    for (const DrawItem& item : items()) {
        if (item.camera) {
            const ICamera& camera = *item.camera;
            glm::ivec2 origin(0, 0);
            glm::ivec2 far = size;
            if (camera.viewport) {
                // The rectangle counts rows from the top.
                const Rect<int>& r = *camera.viewport;
                // The flip swaps the edges: r.y1 gives the lower corner. In a target 600 high, x 0
                // to 400 and y 0 to 200 become origin (0, 400) and far (400, 600), a 400 by 200
                // viewport with aspect 2.
                origin = {r.x0, size.y - r.y1};
                far = {r.x1, size.y - r.y0};
            }
            if (origin != lastOrigin || far != lastFar) {
                nextState().viewport = {origin.x, origin.y, far.x - origin.x, far.y - origin.y};
                lastOrigin = origin;
                lastFar = far;
            }
            const float aspect = static_cast<float>(far.x - origin.x) / static_cast<float>(far.y - origin.y);
            viewProjection = camera.getProjectionMatrix(aspect) * camera.view;
            mask = camera.layerMask;
        }
        // The cast is to a reference, so an entity that is not a GlEntity throws std::bad_cast.
        if (item.entity)
            dynamic_cast<GlEntity&>(*item.entity).draw(gl, glm::mat4(1.f), viewProjection, mask);
    }
}

IRenderPass::Waiter GlRenderPass::timing(GlContext& gl, bool wantTiming)
{
    using Clock = std::chrono::system_clock;

    if (!present) {
        if (!wantTiming)
            return nullptr;
        // A render texture is done when the GPU has passed its commands.
        auto fence = std::make_shared<Fence_OGL>(gl, backend());
        return [timer = frameTimer(), fence]() {
            fence->wait();
            const Clock::time_point t = Clock::now();
            return VSyncTimingInfo{t, frameIntervalOf(*timer, t)};
        };
    }

    // Stays zero when the present function reports no interval; the frame timer then supplies one.
    std::chrono::microseconds interval(0);
    std::function<Clock::time_point()> wait = present(interval);
    if (!wantTiming) {
        // No waiter is handed out in this case, so the wait is done here, before the draw returns.
        if (wait)
            wait();
        return nullptr;
    }
    if (!wait) {
        const Clock::time_point t = Clock::now();
        if (interval.count() == 0)
            interval = computeFrameInterval(t);
        const VSyncTimingInfo info{t, interval};
        // Time and interval are already fixed, so this waiter returns at once, however late it is
        // called.
        return [info]() { return info; };
    }
    return [timer = frameTimer(), wait = std::move(wait), interval]() {
        const Clock::time_point t = wait();
        // A reported interval wins; the timer is consulted only for zero, with the time the wait
        // gave.
        return VSyncTimingInfo{t, interval.count() != 0 ? interval : frameIntervalOf(*timer, t)};
    };
}

} // namespace Veyr
