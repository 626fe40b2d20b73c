// A pipe that, once written, wakes every thread waiting on it for good: the way blocked
// threads are told to stop.
#pragma once

#include "common/FileDescriptor.h"

#include <memory>
#include <mutex>

namespace Veyr {

struct KillSignal;

// What a signal and its shared owner both hold, so that each can reach the other's lock even
// while the other is being destroyed: the owner's last release fires the signal under it, and
// the signal detaches under it before it closes its pipe.
struct KillSignalLink {
    std::mutex mutex;
    KillSignal* signal = nullptr;
};

// Fires its signal when the last shared reference goes (unless the signal is gone already).
struct KillSignalSharedOwner {
    std::shared_ptr<KillSignalLink> link;
    ~KillSignalSharedOwner();
};

struct KillSignal {
    std::weak_ptr<KillSignalSharedOwner> owner;
    std::shared_ptr<KillSignalLink> link;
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
