// Repeating a system call that a signal interrupted: a handler installed by the application
// without SA_RESTART must not turn into a failure of ours.
#pragma once

#include <cerrno>
#include <type_traits>

namespace Veyr {

// Calls `call` again for as long as it returns -1 with errno EINTR, and returns the first other
// result, errno as that call left it. Only for calls that may be repeated unchanged: close() has
// released its descriptor even when it reports EINTR, and a wait with a time limit must shorten
// the limit before it waits again.
template <class Call>
auto retryOnEintr(Call&& call) -> decltype(call())
{
    static_assert(std::is_signed<decltype(call())>::value, "for calls that report failure as -1");
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

} // namespace Veyr
