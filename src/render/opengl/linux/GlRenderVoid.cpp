// Where a GL job runs on Linux: always on the calling thread, whose context the variant makes
// current. The macOS build has its own body (render/opengl/macos/).
#include "render/opengl/BackendOGL.h"

namespace Veyr {

void Base_OGL::glRenderVoid(const std::function<void(GlContext&)>& job) const
{
    if (GlContext* running = runningContext()) {
        runNestedJob(*running, job);
        return;
    }
    runOutermostJob(job);
}

} // namespace Veyr
