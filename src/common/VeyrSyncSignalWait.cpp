// The sync signal's wait: posts missed since the last wait are drained and reported, then one
// post is waited for against the deadline.
#include "common/VeyrSyncSignal.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/SemaphoreWord.h"
#include "common/SyncSignalWait.h"
#include "common/ThrowStream.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace Veyr {

namespace {

// Posts taken between two looks at the clock while draining: a few microseconds' worth.
constexpr int64_t drainBatch = 1024;

// The deadline on the wait's clock; a huge time-out would overflow it and waits as long as the
// clock can say.
int64_t deadlineAfter(std::chrono::milliseconds timeout)
{
    const int64_t now = Details::syncWaitClockNow();
    if (timeout.count() <= 0)
        return now;
    const int64_t maxMillis = (std::numeric_limits<int64_t>::max() - std::max<int64_t>(now, 0)) / 1000000;
    return now + std::min<int64_t>(timeout.count(), maxMillis) * 1000000;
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
        const int64_t deadline = deadlineAfter(timeout);
        int64_t missed = 0;
        bool drained = true;
        while (SemaphoreWord::tryTake(handle_)) {
            // The clock is read once per batch, so an ordinary drain costs no clock reads.
            if (++missed % drainBatch == 0 && Details::syncWaitClockNow() >= deadline) {
                drained = false;
                break;
            }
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

        return Details::syncWaitUntil(handle_, deadline) ? WaitResult(1) : WaitResult(3);
    } catch (...) {
        Details::ThrowStream("Sync signal ") << name_ << " failed to wait: " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
