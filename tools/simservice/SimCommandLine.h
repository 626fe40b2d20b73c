// What the simulators' programs share around their own options: reading numbers and pairs from
// the command line, refusing a bad one with the usage text, and running until a stop signal,
// restarting on request.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <utility>

namespace VeyrSim {

// One program's command line. Every refusal prints the program's name, the reason and the
// usage text on stderr and exits with status 2.
struct CommandLine {
    const char* program;
    const char* usage;

    [[noreturn]] void fail(const std::string& message) const;
    // Takes what strtoll takes, leading white space and a '+' (which from_chars refuses), but
    // nothing after the digits.
    long long number(const std::string& text, const std::string& what) const;
    // NAME and VALUE of `text`, split at the first `separator`; `form` names the shape in the
    // refusal.
    std::pair<std::string, std::string> split(const std::string& text, const std::string& option,
                                              char separator = '=', const char* form = "NAME=VALUE") const;
};

// Blocks SIGTERM and SIGINT in the calling thread and ignores SIGPIPE; returns the blocked set.
// Called before any thread starts: every later thread inherits the mask, so the signals are
// taken synchronously by the caller and interrupt nobody else.
sigset_t blockStopSignals();

// Waits for a signal of `set` for at most `seconds` (< 0: without limit). True on a signal.
bool waitForSignal(const sigset_t& set, double seconds);

// Runs a started simulator until a signal of `set` arrives or `seconds` pass (0: no limit).
// Every `restartEvery` seconds (0: never) it goes away for a second, as a crashed and
// relaunched one would: `stop`, the outage, then `start`. False when `start` returned false.
bool runUntilStopped(const sigset_t& set, double seconds, double restartEvery, const std::function<void()>& stop,
                     const std::function<bool()>& start);

} // namespace VeyrSim
