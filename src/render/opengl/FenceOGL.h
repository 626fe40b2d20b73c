// The OpenGL backend's fence: a GL sync object after the commands issued so far, waited for
// with a time limit.
#pragma once

#include "render/RenderingBackend.h"
#include "render/opengl/BackendOGL.h"
#include "render/opengl/GlResource.h"

#include <memory>

namespace Veyr {

// Made inside a job of its backend, with that job's context; used by the backend's one thread.
class Fence_OGL : public IFence, public Base_OGL {
public:
    Fence_OGL(GlContext& gl, std::shared_ptr<IRenderingBackend> backend);

    // Returns once the GPU has passed the fence, at once when it already has; the sync object
    // is kept, so a second wait returns at once too. Throws "null id" without a sync object and
    // "Invalid fence result " + the GlWaitResult number when half a second was not enough (1)
    // or the wait failed (3).
    void wait() override;

    GlResource<GlResourceType::Sync> sync;
};

} // namespace Veyr
