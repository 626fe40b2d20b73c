// The Linux blocking wait of the named-semaphore signal: our own wait on the semaphore's count
// word (common/SemaphoreWord.h), sleeping on its futex against the monotonic clock.
#include "common/SyncSignalWait.h"

#include "common/SemaphoreWord.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Veyr::Details {

namespace {

using namespace SemaphoreWord;

constexpr int64_t nanosPerSecond = 1000000000;

// A waiter the word cannot count (a peer wrote the most waiters there) may never be woken: it
// only looks again this often.
constexpr int64_t uncountedPoll = 1000000;

// Takes one post when the count is positive, removing this waiter from the word in the same
// step when it was counted (a count a peer lowered to 0 meanwhile is left at 0).
bool takeAsWaiter(uint64_t* word, bool counted)
{
    uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    while (value(seen) > 0) {
        const uint64_t taken = seen - 1 - (counted && waiters(seen) > 0 ? kOneWaiter : 0);
        if (__atomic_compare_exchange_n(word, &seen, taken, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

// The way out of a wait that ends without being woken for a post: a post that came by now is
// still taken, else this waiter is removed from the word. True when a post was taken.
bool leave(uint64_t* word, bool counted)
{
    uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        if (value(seen) > 0) {
            if (takeAsWaiter(word, counted))
                return true;
            seen = __atomic_load_n(word, __ATOMIC_RELAXED);
            continue;
        }
        if (!counted || waiters(seen) == 0)
            return false;
        if (__atomic_compare_exchange_n(word, &seen, seen - kOneWaiter, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return false;
    }
}

} // namespace

int64_t syncWaitClockNow()
{
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        const SysErr err = SysErr::getLastError(); // before the message allocates
        ThrowStream("clock_gettime: ") << err;
    }
    return static_cast<int64_t>(now.tv_sec) * nanosPerSecond + now.tv_nsec;
}

bool syncWaitUntil(void* semaphore, int64_t deadline)
{
    uint64_t* word = wordOf(semaphore);
    // A post already there is taken at once; else this thread counts itself a waiter, so that a
    // poster (ours or glibc's sem_post) wakes it.
    bool counted = false;
    uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        if (value(seen) > 0) {
            if (__atomic_compare_exchange_n(word, &seen, seen - 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return true;
            continue;
        }
        if (waiters(seen) == kMaxWaiters)
            break;
        if (__atomic_compare_exchange_n(word, &seen, seen + kOneWaiter, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            counted = true;
            break;
        }
    }
    // The futex's time-out is relative and the kernel measures it on the monotonic clock; it is
    // worked out again from the deadline after every return (a wake-up for a post another waiter
    // took, a signal, a count that changed), so neither those nor a step of the wall clock
    // stretch the wait.
    for (;;) {
        const int64_t remaining = deadline - syncWaitClockNow();
        if (remaining <= 0)
            return leave(word, counted);
        const int64_t within = counted ? remaining : std::min(remaining, uncountedPoll);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(within / nanosPerSecond);
        timeout.tv_nsec = static_cast<long>(within % nanosPerSecond);
        if (::syscall(SYS_futex, valueOf(semaphore), FUTEX_WAIT, 0, &timeout, nullptr, 0) != 0) {
            const SysErr err = SysErr::getLastError();
            if (!err.is(EAGAIN) && !err.is(EINTR) && !err.is(ETIMEDOUT)) {
                if (leave(word, counted))
                    return true;
                ThrowStream("sem_wait: ") << err;
            }
        }
        if (takeAsWaiter(word, counted))
            return true;
    }
}

} // namespace Veyr::Details
