// The client's one frame-sync signal, replaced as layers come and go while other threads wait
// on it or post it.
#pragma once

#include "common/VeyrSyncSignal.h"

#include <memory>
#include <mutex>
#include <string>

namespace Veyr {

// Every user takes its own reference and works on that without the slot's lock, so replacing
// the signal never closes a semaphore under a thread that is waiting on it or posting it: the
// old semaphore closes when its last user lets go. The lock is held only to copy or swap the
// pointer. Null stands for the invalid signal.
class FrameSyncSlot {
public:
    std::shared_ptr<VeyrSyncSignal> get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return signal_;
    }

    bool isValid() const { return get() != nullptr; }

    // The previous signal is released outside the lock, by the last of its users.
    void replace(std::shared_ptr<VeyrSyncSignal> signal)
    {
        std::shared_ptr<VeyrSyncSignal> previous;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            previous = std::move(signal_);
            signal_ = std::move(signal);
        }
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<VeyrSyncSignal> signal_;
};

} // namespace Veyr
