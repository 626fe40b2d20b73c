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

// Posts taken between two looks at the clock while draining: a few microseconds' worth.
constexpr int64_t drainBatch = 1024;

bool pastDeadline(const timespec& deadline)
{
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        Details::ThrowStream("clock_gettime: ") << SysErr::getLastError();
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

} // namespace

WaitResult VeyrSyncSignal::waitForSignal(std::chrono::milliseconds timeout)
{
    try {
        if (!handle_)
            Details::ThrowStream("Invalid handle");

        // Read before the drain, which counts against the time-out: a peer can make the count
        // huge (it writes the semaphore's bytes, or posts as fast as it can), and taking every
        // post one by one would then hold the caller far beyond its bound.
        const timespec deadline = deadlineAfter(timeout);
        int64_t missed = 0;
        bool drained = true;
        for (;;) {
            if (::sem_trywait(semaphore(handle_)) == 0) {
                // The clock is read once per batch, so an ordinary drain costs no clock reads.
                if (++missed % drainBatch == 0 && pastDeadline(deadline)) {
                    drained = false;
                    break;
                }
                continue;
            }
            SysErr err = SysErr::getLastError();
            if (!err.is(EAGAIN))
                Details::ThrowStream("sem_trywait: ") << err;
            break;
        }
        if (missed > 0)
            Log(LogLevel::Warning) << "Sync signal " << name_ << " missed " << missed << " syncs.";
        // The time is up before the posts were: no post of this call can be told from them.
        if (!drained)
            return WaitResult(3);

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
