// A one-way wake-up signal between processes on a POSIX named semaphore: one side posts once
// per event, the other waits for the next post with a time-out.
#pragma once

#include "common/Trace.h"

#include <atomic>
#include <chrono>
#include <string>

namespace Veyr {

// One waiter per semaphore: a wait first takes every earlier post (reported as missed). Any
// thread of any process may signal. The semaphore's system name is the last 20 characters of
// the name (the peer process must cut it the same way) and it is never unlinked here. create,
// open, waitForSignal and signal throw std::runtime_error; the destructor never throws.
class VeyrSyncSignal {
public:
    VeyrSyncSignal();
    VeyrSyncSignal(std::string name, void* handle);
    VeyrSyncSignal(VeyrSyncSignal&& other) noexcept;
    VeyrSyncSignal& operator=(VeyrSyncSignal&& other) noexcept;
    VeyrSyncSignal(const VeyrSyncSignal&) = delete;
    VeyrSyncSignal& operator=(const VeyrSyncSignal&) = delete;
    ~VeyrSyncSignal();

    // Creates the semaphore, or opens an existing one with its pending count once it has
    // passed the check that open makes (throws otherwise). An empty name becomes "VEYR-" + a
    // fresh UUID.
    static VeyrSyncSignal create(const std::string& name);
    // Opens an existing semaphore. Throws when there is none, and when the object under the
    // name cannot be one (not a regular file, or smaller than a semaphore).
    static VeyrSyncSignal open(const std::string& name);

    bool isValid() const { return handle_ != nullptr; }
    const std::string& name() const { return name_; }
    // True only while a wait is blocked: a hint for other threads, read without a lock.
    bool isWaiting() const { return waiting_.load(); }

    // WaitResult 1 for a post made during the call, 3 when the time-out passed first.
    WaitResult waitForSignal(std::chrono::milliseconds timeout);
    void signal();

private:
    std::string name_;
    std::atomic<bool> waiting_{false};
    void* handle_ = nullptr;
};

} // namespace Veyr
