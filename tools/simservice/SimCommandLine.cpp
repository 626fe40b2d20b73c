// The simulators' shared command-line reading and their run-until-signalled loop.
#include "SimCommandLine.h"

#include "common/RetryOnEintr.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace VeyrSim {

// Ends the process through std::exit, so objects on the callers' stacks are not destroyed.
void CommandLine::fail(const std::string& message) const
{
    std::fprintf(stderr, "%s: %s\n\n%s", program, message.c_str(), usage);
    std::exit(2);
}

long long CommandLine::number(const std::string& text, const std::string& what) const
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    // A '+' before a '-' is left in place so that from_chars refuses "+-5"; skipping it would read
    // -5.
    if (p != end && *p == '+' && (p + 1 == end || p[1] != '-'))
        ++p;
    long long v = 0;
    auto parsed = std::from_chars(p, end, v, 10);
    // The end pointer catches trailing text: "12x" stops at the x. An empty text and a value too
    // large for long long fail through the error code.
    if (parsed.ec != std::errc() || parsed.ptr != end)
        fail("not a number for " + what + ": " + text);
    return v;
}

std::pair<std::string, std::string> CommandLine::split(const std::string& text, const std::string& option,
                                                       char separator, const char* form) const
{
    auto at = text.find(separator);
    if (at == std::string::npos)
        fail(option + " expects " + form + ", got " + text);
    // Later separators stay in the value: "A=b=c" gives "A" and "b=c". Either half may be empty.
    return {text.substr(0, at), text.substr(at + 1)};
}

sigset_t blockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

bool waitForSignal(const sigset_t& set, double seconds)
{
    // sigwaitinfo returns the signal's number, which is above 0. A timeout in the timed wait below
    // returns -1 and so reads as false.
    if (seconds < 0)
        return Veyr::retryOnEintr([&] { return sigwaitinfo(&set, nullptr); }) > 0;
    // An interrupted wait starts the whole time again: no signal outside the set has a handler
    // here, so that is as rare as it is harmless.
    const timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    return Veyr::retryOnEintr([&] { return sigtimedwait(&set, nullptr, &ts); }) > 0;
}

// Only the waits count against `seconds`, not the time spent in `stop` and `start`. With 10
// seconds and a restart every 4, `left` goes 10, 6, 5, 1, 0.
bool runUntilStopped(const sigset_t& set, double seconds, double restartEvery, const std::function<void()>& stop,
                     const std::function<bool()>& start)
{
    const bool limited = seconds > 0;
    double left = seconds;
    for (;;) {
        // -1 means waiting without limit; a restart interval replaces it, or shortens a longer
        // remaining time.
        double slice = limited ? left : -1;
        if (restartEvery > 0 && (slice < 0 || slice > restartEvery))
            slice = restartEvery;
        if (waitForSignal(set, slice))
            return true;
        left -= slice;
        if (limited && left <= 0)
            return true;
        if (restartEvery <= 0)
            continue;
        stop();
        // The outage is a wait for signals too, so a stop request is not held up by it. Returning
        // from here leaves the simulator stopped, without another `start`.
        if (waitForSignal(set, 1.0))
            return true;
        left -= 1.0;
        if (limited && left <= 0)
            return true;
        if (!start())
            return false;
    }
}

} // namespace VeyrSim
