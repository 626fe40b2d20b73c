// Lets the per-frame getters use a headset handle without writing memory that other threads
// share: a call pins the handle in a slot of its own thread, and destroying a handle waits
// until no thread pins it. Calls that may block hold a shared owner instead (ApiFrame.h).
#pragma once

#include <VeyrClient.h>

#include <cstdint>

namespace Veyr {

// One thread's pin of one headset handle, for the length of a short call that runs no
// application code. valid() when the handle is live; its record then stays until the pin ends.
// Pins do not nest on one thread. Never throws (a thread's first pin may throw bad_alloc).
class HandlePin {
public:
    explicit HandlePin(Veyr_Headset handle);
    ~HandlePin();
    HandlePin(const HandlePin&) = delete;
    HandlePin& operator=(const HandlePin&) = delete;

    bool valid() const { return valid_; }

private:
    struct HandlePinSlot* slot_;
    bool valid_ = false;
};

// The registry calls this with its lock held, on every registration and removal.
void headsetRegistryChanged();

// In a forked child, under the registry's lock: the pins of the parent's other threads, which
// the child does not have, are dropped, and every thread's last check is out of date.
void forgetPinsOfOtherThreads();

// After a handle has left the registry: returns once no thread pins it (pins are short).
void waitUntilUnpinned(Veyr_Headset handle);

} // namespace Veyr
