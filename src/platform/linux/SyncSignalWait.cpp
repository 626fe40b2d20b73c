// The Linux wait of the named-semaphore signal: a timed wait on the semaphore against the
// system clock.
#include "common/VeyrSyncSignal.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/RetryOnEintr.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <semaphore.h>

namespace Veyr {

namespace {

sem_t* semaphore(void* handle) { return static_cast<sem_t*>(handle); }

// The absolute CLOCK_REALTIME deadline that sem_timedwait takes.
timespec deadlineAfter(std::chrono::milliseconds timeout)
{
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        Details::ThrowStream("clock_gettime: ") << SysErr::getLastError();
    constexpr int64_t nanosPerSecond = 1000000000;
    const int64_t nowNanos = static_cast<int64_t>(now.tv_sec) * nanosPerSecond + now.tv_nsec;
    // A huge time-out would overflow the nanosecond count; it waits as long as time can say.
    const int64_t maxMillis = (std::numeric_limits<int64_t>::max() - nowNanos) / 1000000;
    const int64_t millis = std::min<int64_t>(timeout.count(), maxMillis);
    int64_t total = nowNanos + millis * 1000000;
    if (total < 0)
        total = 0;
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(total / nanosPerSecond);
    deadline.tv_nsec = static_cast<long>(total % nanosPerSecond);
    return deadline;
}

} // namespace

WaitResult VeyrSyncSignal::waitForSignal(std::chrono::milliseconds timeout)
{
    try {
        if (!handle_)
            Details::ThrowStream("Invalid handle");

        int missed = 0;
        for (;;) {
            if (::sem_trywait(semaphore(handle_)) == 0) {
                ++missed;
                continue;
            }
            SysErr err = SysErr::getLastError();
            if (!err.is(EAGAIN))
                Details::ThrowStream("sem_trywait: ") << err;
            break;
        }
        if (missed > 0)
            Log(LogLevel::Warning) << "Sync signal " << name_ << " missed " << missed << " syncs.";

        const timespec deadline = deadlineAfter(timeout);

        struct WaitingFlag {
            std::atomic<bool>& flag;
            explicit WaitingFlag(std::atomic<bool>& f) : flag(f) { flag = true; }
            ~WaitingFlag() { flag = false; }
        } waitingFlag(waiting_);

        // The deadline is absolute, so an interrupted wait may simply be repeated.
        if (retryOnEintr([&] { return ::sem_timedwait(semaphore(handle_), &deadline); }) == 0)
            return WaitResult(1);
        SysErr err = SysErr::getLastError();
        if (err.is(ETIMEDOUT))
            return WaitResult(3);
        Details::ThrowStream("sem_wait: ") << err;
    } catch (...) {
        Details::ThrowStream("Sync signal ") << name_ << " failed to wait: " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
