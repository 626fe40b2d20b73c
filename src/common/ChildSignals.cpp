// The clean signal state of a forked child before it runs another program.
#include "common/ChildSignals.h"

#include <csignal>

namespace Veyr {

void resetSignalsInChild() noexcept
{
    // Dispositions first, while the inherited mask still holds what is blocked: a signal that
    // was pending stays pending until the mask is emptied, and then meets the default action.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP)
            continue;
        // Fails, harmlessly, for the numbers the C library keeps for itself.
        ::sigaction(signal, &defaultAction, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace Veyr
