// Running work on the application's main thread, the only one on which window-system objects
// may be touched, from whatever thread the library was called on.
#pragma once

#include <functional>

namespace Veyr {

// Runs the job on the main thread; with wait, returns only after it has finished (a call on
// the main thread itself runs it at once). A job that throws, or an empty one, ends the process
// through LogFatalException("PerformBlock"): no exception ever comes back to the caller. A
// waiting call from a thread that the main thread is waiting for deadlocks.
void runOnGuiThread(std::function<void()> job, bool wait);

} // namespace Veyr
