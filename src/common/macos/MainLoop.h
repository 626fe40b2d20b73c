// The application's main run loop as the GUI-thread dispatch reaches it: a closure moved to
// the heap, and that heap closure performed on the main thread.
#pragma once

#include "common/macos/MacObject.h"

#include <functional>

namespace Veyr::MacPlatform {

// A closure on the heap, shared between the thread that posts it and the main loop that
// performs it, each through a reference of its own.
class HeapBlock : public CountedMacObject<HeapBlock> {
public:
    // Runs the captured closure on the calling thread.
    virtual void invoke() = 0;
};

namespace MainLoop {

// Moves the closure to the heap. The caller holds the one reference; null when the system
// cannot make the copy.
HeapBlock* copy(std::function<void()> body);

// Has the main thread perform the block on a later turn of its loop, in posting order. The
// loop holds a reference of its own until the block has run. With wait, returns once it has
// run; a waiting post from the main thread itself runs the block at once.
void post(HeapBlock& block, bool wait);

} // namespace MainLoop

} // namespace Veyr::MacPlatform
