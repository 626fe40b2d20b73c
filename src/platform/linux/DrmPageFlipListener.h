// The page-flip listener: the thread that turns the kernel's flip-complete events on the panel's
// DRM device into flip times on the waiters a present path handed over with its frames.
#pragma once

#include "common/KillSignal.h"
#include "platform/linux/DrmDevice.h"

#include <memory>

namespace Veyr {

class AppLifecycleManager;

// Starts "veyrDRMFD" on the device and hands it to lifecycle to be joined at exit. The thread
// runs until the last copy of the returned owner goes; it holds the device itself, so the
// descriptor closes only once the thread has stopped reading it. Throws when the signal or
// the thread cannot be made.
std::shared_ptr<KillSignalSharedOwner> startDrmPageFlipListener(AppLifecycleManager& lifecycle,
                                                                std::shared_ptr<DrmDevice> device);

} // namespace Veyr
