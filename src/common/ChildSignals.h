// The signal state a started program begins with, whatever the starting thread had.
#pragma once

namespace Veyr {

// In the child of a fork, before exec: every signal's disposition back to its default and the
// mask emptied. A host that blocks SIGTERM to take it through signalfd or sigwait, or ignores
// SIGINT, would otherwise pass both on to the program it starts, which then no SIGTERM stops.
// Async-signal-safe: only sigaction and sigprocmask, with nothing allocated.
void resetSignalsInChild() noexcept;

} // namespace Veyr
