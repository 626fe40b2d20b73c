// The sync signal's wait: posts missed since the last wait are taken and reported, then one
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

        // Read before the missed posts are taken, which counts against the time-out.
        const int64_t deadline = deadlineAfter(timeout);
        // All of them in one step: a peer can make the count huge (it writes the semaphore's
        // bytes, or posts as fast as it can), and taking them one by one would keep the caller's
        // thread busy up to its deadline.
        const uint32_t missed = SemaphoreWord::takeAll(handle_);
        if (missed > 0)
            Log(LogLevel::Warning) << "Sync signal " << name_ << " missed " << missed << " syncs.";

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
