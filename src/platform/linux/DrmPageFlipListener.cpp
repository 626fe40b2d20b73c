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
#include <poll.h>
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

// Whether the device has ended: an error, or a hang-up with nothing left to read. A hang-up
// with data still buffered reads that data first.
bool deviceEnded(int fd)
{
    pollfd state{fd, POLLIN, 0};
    if (::poll(&state, 1, 0) < 0)
        return false;
    return (state.revents & (POLLERR | POLLNVAL)) != 0 ||
           ((state.revents & POLLHUP) != 0 && (state.revents & POLLIN) == 0);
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
        while (killSignalWaitMultiple(*kill, fd, true, false) != 0) {
            // A device that has ended stays readable for ever: polling it again would spin.
            // Only the kill signal is waited for then, so that releasing the DrmInfo still ends
            // the thread.
            const bool ended = deviceEnded(fd);
            if (ended || drmHandleEvent(fd, &context) != 0) {
                Log(LogLevel::Error) << "DRM device " << (ended ? "ended" : "events unreadable")
                                     << ", no more page flips are listened for";
                killSignalWaitMultiple(*kill, -1, false, false);
                break;
            }
        }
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
