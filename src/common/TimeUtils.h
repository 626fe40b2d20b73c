// Time stamps, local-time text, a frame-interval calculator and a scoped timer for ad-hoc
// measurements.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace Veyr {

// Microseconds since the Unix epoch as of the first call, advanced by the monotonic clock: never
// goes backwards when the wall clock is changed.
VEYR_EXPORT int64_t getMicrosecondTimestamp();

// The current local time (whole seconds) formatted with strftime's conversions.
VEYR_EXPORT std::string formatTimeStr(const std::string& format);

// The step between successive frame times, in microseconds. Belongs to one thread.
class VEYR_EXPORT DtCalculator {
public:
    // The first call returns firstStepUs. Later calls return the time since the previous call,
    // capped at maxStepUs; a time more than a microsecond before the previous one counts as 0
    // (reported once per process).
    int64_t update(std::chrono::system_clock::time_point now, int64_t maxStepUs, int64_t firstStepUs);

private:
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> lastUpdate_{};
    int64_t accumulatedUs_ = 0;
    bool started_ = false;
};

// Logs at Warning "Timer <name>: <elapsed>us" when it goes out of scope. Belongs to one thread.
class VEYR_EXPORT SimpleTimer {
public:
    explicit SimpleTimer(std::string name);
    ~SimpleTimer();
    SimpleTimer(const SimpleTimer&) = delete;
    SimpleTimer& operator=(const SimpleTimer&) = delete;

private:
    std::chrono::system_clock::time_point start_;
    std::string name_;
};

} // namespace Veyr
