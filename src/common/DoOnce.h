// A once-per-process flag per call site, for reports that would otherwise flood the log.
#pragma once

#include <mutex>

namespace Veyr {

// True for the first call with a given key type in the whole process, false afterwards. Key it
// with a type local to the call site: `struct NegativeStep {}; if (DoOnce<NegativeStep>()) ...`.
// Any thread may call it.
template <class CallSiteKey>
bool DoOnce()
{
    static std::mutex mutex;
    static bool first = true;
    std::lock_guard<std::mutex> lock(mutex);
    bool result = first;
    first = false;
    return result;
}

} // namespace Veyr
