// The blocking wait of the cross-process sync signal where named semaphores have no timed wait:
// the semaphore's count word is polled with short sleeps until a post is taken or the deadline
// passes.
#include "common/SyncSignalWait.h"

#include "common/SemaphoreWord.h"

#include <algorithm>
#include <chrono>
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
        if (SemaphoreWord::tryTake(semaphore))
            return true;
        const int64_t now = syncWaitClockNow();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min(pollInterval, std::chrono::nanoseconds(deadline - now)));
    }
}

} // namespace Veyr::Details
