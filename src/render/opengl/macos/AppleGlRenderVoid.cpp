// Where a GL job runs on macOS: a backend with a window draws on the main thread, which owns
// the window's view and its context, while the caller waits; the others draw on the caller's.
#include "common/macos/GuiThread.h"
#include "render/opengl/BackendOGL.h"

namespace Veyr {

void Base_OGL::glRenderVoid(const std::function<void(GlContext&)>& job) const
{
    // Nested jobs run on the GlContext already current, wherever the outer one runs: a second
    // hop to the main thread from the main thread itself would only make the context current
    // again.
    if (GlContext* running = runningContext()) {
        runNestedJob(*running, job);
        return;
    }
    if (backend_->getWindow()) {
        // A failure inside ends the process: there is no caller on the main thread to take it.
        runOnGuiThread([this, &job] { runOutermostJob(job); }, true);
        return;
    }
    runOutermostJob(job);
}

} // namespace Veyr
