// The wait of the cross-process sync signal where named semaphores have no timed wait: the
// semaphore is polled with short sleeps until a post is taken or the deadline passes.
#include "common/VeyrSyncSignal.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <semaphore.h>
#include <thread>

namespace Veyr {

namespace {

using Clock = std::chrono::steady_clock;

// How late a post may be noticed, against how often a waiter wakes for nothing. At 500 µs a
// post is seen within about 0.6 ms (99th percentile) for a few percent of one core while
// waiting; halving it costs half as much again for 0.25 ms less (bench/macos/SyncWaitBench).
constexpr std::chrono::microseconds pollInterval(500);

// Posts taken between two looks at the clock while draining: a few microseconds' worth.
constexpr int64_t drainBatch = 1024;

sem_t* semaphore(void* handle) { return static_cast<sem_t*>(handle); }

Clock::time_point deadlineAfter(std::chrono::milliseconds timeout)
{
    const Clock::time_point now = Clock::now();
    if (timeout.count() <= 0)
        return now;
    // A huge time-out would overflow the clock; it waits as long as the clock can say.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now) <= timeout)
        return Clock::time_point::max();
    return now + timeout;
}

} // namespace

WaitResult VeyrSyncSignal::waitForSignal(std::chrono::milliseconds timeout)
{
    try {
        if (!handle_)
            Details::ThrowStream("Invalid handle");

        // Read before the drain, which counts against the time-out: a peer can make the count
        // huge (it posts as fast as it can), and taking every post one by one would then hold
        // the caller far beyond its bound.
        const Clock::time_point deadline = deadlineAfter(timeout);
        int64_t missed = 0;
        bool drained = true;
        for (;;) {
            if (::sem_trywait(semaphore(handle_)) == 0) {
                // The clock is read once per batch, so an ordinary drain costs no clock reads.
                if (++missed % drainBatch == 0 && Clock::now() >= deadline) {
                    drained = false;
                    break;
                }
                continue;
            }
            SysErr err = SysErr::getLastError();
            if (err.is(EINTR))
                continue;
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

        // The deadline is read after each try, so a post that lands during the last sleep is
        // still taken, and 3 is answered only once the deadline has passed.
        for (;;) {
            if (::sem_trywait(semaphore(handle_)) == 0)
                return WaitResult(1);
            SysErr err = SysErr::getLastError();
            if (!err.is(EAGAIN) && !err.is(EINTR))
                Details::ThrowStream("sem_wait: ") << err;
            const Clock::time_point now = Clock::now();
            if (now >= deadline)
                return WaitResult(3);
            std::this_thread::sleep_for(std::min<Clock::duration>(pollInterval, deadline - now));
        }
    } catch (...) {
        Details::ThrowStream("Sync signal ") << name_ << " failed to wait: " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
