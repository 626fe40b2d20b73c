// The blocking wait of the cross-process sync signal where named semaphores have no timed wait:
// the semaphore is polled with short sleeps until a post is taken or the deadline passes.
#include "common/SyncSignalWait.h"

#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <semaphore.h>
#include <thread>

namespace Veyr::Details {

namespace {

using Clock = std::chrono::steady_clock;

// How late a post may be noticed, against how often a waiter wakes for nothing. At 500 µs a
// post is seen within about 0.6 ms (99th percentile) for a few percent of one core while
// waiting; halving it costs half as much again for 0.25 ms less (bench/macos/SyncWaitBench).
constexpr std::chrono::nanoseconds pollInterval = std::chrono::microseconds(500);

} // namespace

int64_t syncWaitClockNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool syncWaitUntil(void* semaphore, int64_t deadline)
{
    // The deadline is read after each try, so a post that lands during the last sleep is
    // still taken, and false is answered only once the deadline has passed.
    for (;;) {
        if (::sem_trywait(static_cast<sem_t*>(semaphore)) == 0)
            return true;
        SysErr err = SysErr::getLastError();
        if (!err.is(EAGAIN) && !err.is(EINTR))
            ThrowStream("sem_wait: ") << err;
        const int64_t now = syncWaitClockNow();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min(pollInterval, std::chrono::nanoseconds(deadline - now)));
    }
}

} // namespace Veyr::Details
