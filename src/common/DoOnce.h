// A once-per-process flag per call site, for reports that would otherwise flood the log.
#pragma once

#include <atomic>

namespace Veyr {

// True for the first call with a given key type in the whole process, false afterwards. Key it
// with a type local to the call site: `struct NegativeStep {}; if (DoOnce<NegativeStep>()) ...`.
// Any thread may call it.
template <class CallSiteKey>
bool DoOnce()
{
    // A flag rather than a lock: a child forked while another thread asked keeps no lock held.
    static std::atomic<bool> asked{false};
    return !asked.exchange(true, std::memory_order_relaxed);
}

} // namespace Veyr
