// The system's host-time clock: the ratio that turns its ticks into nanoseconds, and the
// display-link time values that carry those ticks.
#pragma once

#include <cstdint>

namespace Veyr::MacPlatform {

// A time as a count of units of 1/scale seconds.
struct DisplayLinkTime {
    int64_t value;
    int32_t scale;
    int32_t flags;
};

// The time has no value (an endless or unknown time).
constexpr int32_t displayLinkTimeIndefinite = 1 << 0;

// The moment of one display refresh, in host-clock ticks.
struct DisplayLinkTimeStamp {
    uint64_t hostTicks;
};

struct TimebaseRatio {
    uint32_t numerator;
    uint32_t denominator;
};

namespace Timebase {

// Fills in the ratio of host-clock ticks to nanoseconds (ns = ticks × numerator / denominator). 0 on
// success, else the system's result code.
int read(TimebaseRatio& ratio);

} // namespace Timebase

} // namespace Veyr::MacPlatform
