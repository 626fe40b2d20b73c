// The page-flip listener "veyrDRMFD" and its flip handler.
#include "platform/linux/DrmPageFlipListener.h"

#include "common/AppLifecycleManager.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/NamedThread.h"
#include "common/SysErr.h"
#include "platform/linux/DRMPageFlipCallbackData.h"

#include <xf86drm.h>

#include <chrono>
#include <typeinfo>
#include <utility>

namespace Veyr {

namespace {

// Runs inside drmHandleEvent on the listener thread; userData is the waiter a present path
// handed the driver with its frame.
void onPageFlip(int, unsigned int, unsigned int, unsigned int, void* userData)
{
    // The wall-clock time of arrival, not the kernel's stamp: the backend's frame pacing
    // compares it with its own system_clock readings.
    const auto now = std::chrono::system_clock::now();
    if (!userData) {
        Log(LogLevel::Error) << "Empty ptr to pageflip callback";
        return;
    }
    auto& waiter = *static_cast<DRMPageFlipCallbackData*>(userData);
    if (waiter.flipCallback)
        waiter.flipCallback();
    std::chrono::system_clock::time_point previous;
    {
        auto flipTime = waiter.flipTime.lock();
        previous = *flipTime;
        *flipTime = now;
    }
    // Notified after unlocking, so the woken waiter does not block on the mutex at once.
    waiter.flipSignal.notify_one();
    if (previous != DRMPageFlipCallbackData::invalid)
        Log(LogLevel::Error) << "Multiple pageflips without reset";
}

// device is held to the end: it closes the descriptor only after the loop stopped polling it.
void listen(std::shared_ptr<DrmDevice> device, KillSignalPtr kill)
{
    try {
        Log(LogLevel::Debug) << "Starting DRM listener thread";
        drmEventContext context{};
        context.version = 2;
        context.page_flip_handler = &onPageFlip;
        const int fd = device->fd();
        while (killSignalWaitMultiple(*kill, fd, true, false) != 0)
            drmHandleEvent(fd, &context);
        Log(LogLevel::Debug) << "DRM FD thread exiting gracefully";
    } catch (...) {
        LogFatalException("DRMFDThread");
    }
}

} // namespace

std::shared_ptr<KillSignalSharedOwner> startDrmPageFlipListener(AppLifecycleManager& lifecycle,
                                                                std::shared_ptr<DrmDevice> device)
{
    if (!device)
        throwNullErr(typeid(DrmDevice*).name());
    KillSignalPtr kill = killSignalMake();
    auto owner = killSignalGetSharedOwner(*kill);
    lifecycle.ensureThreadExit(makeNamedThread("veyrDRMFD", &listen, std::move(device), std::move(kill)));
    return owner;
}

} // namespace Veyr
