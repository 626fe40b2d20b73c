// The post on a named semaphore's count word, and its wake-up of a sleeping waiter.
#include "common/SemaphoreWord.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace Veyr::SemaphoreWord {

bool post(void* semaphore) noexcept
{
    uint64_t* word = wordOf(semaphore);
    uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    do {
        if (value(seen) >= kValueMax)
            return false;
    } while (!__atomic_compare_exchange_n(word, &seen, seen + 1, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    // The waiters counted when the post landed: one of them is woken (the one that takes the
    // post; a woken one that finds the count taken sleeps again). A count a peer wrote there
    // costs a needless wake-up, never more. The futex is the process-shared one whatever the
    // semaphore's futex kind says. (The Linux body is compiled into the macOS flavour too, for
    // its tests; a system without futexes only ever polls the count.)
    if (waiters(seen) > 0) {
#ifdef __linux__
        ::syscall(SYS_futex, valueOf(semaphore), FUTEX_WAKE, 1, nullptr, nullptr, 0);
#endif
    }
    return true;
}

} // namespace Veyr::SemaphoreWord
