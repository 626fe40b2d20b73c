// Placing and waiting for the backend's GL fences.
#include "render/opengl/FenceOGL.h"

#include "common/ThrowStream.h"

#include <cstdint>

namespace Veyr {

namespace {

// Long enough for any frame; a fence not passed by then means the GPU is stuck.
constexpr uint64_t kFenceTimeoutNanoseconds = 500000000;

} // namespace

Fence_OGL::Fence_OGL(GlContext& gl, std::shared_ptr<IRenderingBackend> backend)
    : IFence(backend, false), Base_OGL(static_cast<const IBase&>(*this)), sync(std::move(backend))
{
    // A driver that could not make the sync object answers null: wait() then reports it.
    if (GLsync made = gl.fenceSync())
        sync.id = made;
}

void Fence_OGL::wait()
{
    glRenderVoid([this](GlContext& gl) {
        if (!sync.id)
            Details::ThrowStream("null id");
        const GlWaitResult result = gl.clientWaitSync(*sync.id, kFenceTimeoutNanoseconds);
        if (result == GlWaitResult::AlreadySignaled || result == GlWaitResult::ConditionSatisfied)
            return;
        Details::ThrowStream("Invalid fence result ") << static_cast<uint64_t>(result);
    });
}

} // namespace Veyr
