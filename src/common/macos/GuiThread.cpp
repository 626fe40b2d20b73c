// The GUI-thread dispatch: the job travels to the main loop inside a heap closure whose body
// turns any failure into the end of the process, since nobody is left to hear of it.
#include "common/macos/GuiThread.h"

#include "common/Errors.h"
#include "common/NotNull.h"
#include "common/macos/MainLoop.h"

#include <memory>
#include <utility>

namespace Veyr {

void runOnGuiThread(std::function<void()> job, bool wait)
{
    auto body = [job = std::move(job)] {
        try {
            // An empty job raises std::bad_function_call, fatal like any other failure.
            job();
        } catch (...) {
            LogFatalException("PerformBlock");
        }
    };
    NotNull<MacRef<MacPlatform::HeapBlock>> block(adoptMacObject(MacPlatform::MainLoop::copy(std::move(body))));
    // A post that does not wait leaves the loop's own reference keeping the block alive.
    MacPlatform::MainLoop::post(*block, wait);
}

} // namespace Veyr
