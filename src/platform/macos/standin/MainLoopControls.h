// Test controls of the stand-in main loop, which runs on a thread of its own in place of the
// application's main thread.
#pragma once

#include <thread>

namespace Veyr::MacStandIn {

// The thread the main loop runs on (started on first use).
std::thread::id mainLoopThread();

// While set, closures cannot be moved to the heap (the copy answers null).
void refuseHeapBlocks(bool refuse);

// Returns once every block posted before the call has run.
void drainMainLoop();

} // namespace Veyr::MacStandIn
