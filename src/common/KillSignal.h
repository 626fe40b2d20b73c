// A pipe that, once written, wakes every thread waiting on it for good: the way blocked
// threads are told to stop.
#pragma once

#include "common/FileDescriptor.h"

#include <memory>
#include <mutex>

namespace Veyr {

struct KillSignal;

// Fires its signal when the last shared reference goes (unless the signal is gone already).
struct KillSignalSharedOwner {
    std::mutex mutex;
    KillSignal* signal = nullptr;
    ~KillSignalSharedOwner();
};

struct KillSignal {
    std::weak_ptr<KillSignalSharedOwner> owner;
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    ~KillSignal();
};

struct KillSignalDeleter {
    void operator()(KillSignal* signal) const;
};

using KillSignalPtr = std::unique_ptr<KillSignal, KillSignalDeleter>;

KillSignalPtr killSignalMake();
std::shared_ptr<KillSignalSharedOwner> killSignalGetSharedOwner(KillSignal& signal);
void killSignalKill(KillSignal& signal);
// Blocks until the signal fires (0) or the descriptor is ready for the asked direction (1).
// A fired signal wins when both are ready. Works for any descriptor number.
int killSignalWaitMultiple(KillSignal& signal, int fd, bool read, bool write);

} // namespace Veyr
