// The system's part of the sync signal's wait (one body per OS): its clock and the blocking wait.
#pragma once

#include <cstdint>

namespace Veyr::Details {

// Now on the clock the semaphore's blocking wait measures its deadline by, in nanoseconds.
int64_t syncWaitClockNow();

// Takes one post of the semaphore, waiting until deadline (on that clock) at the latest: true when
// a post was taken, false when the deadline passed first. Throws "sem_wait: <error>" on failure.
bool syncWaitUntil(void* semaphore, int64_t deadline);

} // namespace Veyr::Details
