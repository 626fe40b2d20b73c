// A pipe that, once written, wakes every thread waiting on it for good: the way blocked
// threads are told to stop.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/FileDescriptor.h"

#include <memory>
#include <mutex>

namespace Veyr {

struct KillSignal;

// What a signal and its shared owner both hold, so that each can reach the other's lock even
// while the other is being destroyed: the owner's last release fires the signal under it, and
// the signal detaches under it before it closes its pipe.
struct VEYR_EXPORT KillSignalLink {
    std::mutex mutex;
    KillSignal* signal = nullptr;
};

// Fires its signal when the last shared reference goes (unless the signal is gone already).
struct VEYR_EXPORT KillSignalSharedOwner {
    std::shared_ptr<KillSignalLink> link;
    ~KillSignalSharedOwner();
};

struct VEYR_EXPORT KillSignal {
    std::weak_ptr<KillSignalSharedOwner> owner;
    std::shared_ptr<KillSignalLink> link;
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    ~KillSignal();
};

struct VEYR_EXPORT KillSignalDeleter {
    void operator()(KillSignal* signal) const;
};

using KillSignalPtr = std::unique_ptr<KillSignal, KillSignalDeleter>;

VEYR_EXPORT KillSignalPtr killSignalMake();
VEYR_EXPORT std::shared_ptr<KillSignalSharedOwner> killSignalGetSharedOwner(KillSignal& signal);
VEYR_EXPORT void killSignalKill(KillSignal& signal);
// Blocks until the signal fires (0) or the descriptor is ready for the asked direction (1).
// A fired signal wins when both are ready. Works for any descriptor number.
VEYR_EXPORT int killSignalWaitMultiple(KillSignal& signal, int fd, bool read, bool write);

} // namespace Veyr
