// The Linux blocking wait of the named-semaphore signal: a timed wait on the semaphore against
// the system clock.
#include "common/SyncSignalWait.h"

#include "common/RetryOnEintr.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <ctime>
#include <semaphore.h>

namespace Veyr::Details {

namespace {

constexpr int64_t nanosPerSecond = 1000000000;

} // namespace

int64_t syncWaitClockNow()
{
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        ThrowStream("clock_gettime: ") << SysErr::getLastError();
    return static_cast<int64_t>(now.tv_sec) * nanosPerSecond + now.tv_nsec;
}

bool syncWaitUntil(void* semaphore, int64_t deadline)
{
    // sem_timedwait takes an absolute CLOCK_REALTIME time, so an interrupted wait may simply be
    // repeated.
    const int64_t total = deadline < 0 ? 0 : deadline;
    timespec at{};
    at.tv_sec = static_cast<time_t>(total / nanosPerSecond);
    at.tv_nsec = static_cast<long>(total % nanosPerSecond);
    if (retryOnEintr([&] { return ::sem_timedwait(static_cast<sem_t*>(semaphore), &at); }) == 0)
        return true;
    SysErr err = SysErr::getLastError();
    if (err.is(ETIMEDOUT))
        return false;
    ThrowStream("sem_wait: ") << err;
}

} // namespace Veyr::Details
