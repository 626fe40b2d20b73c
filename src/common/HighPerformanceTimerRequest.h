// Requests for a finer system timer: while any exists, the smallest interval asked for is the
// one in force. On Linux this is bookkeeping and a log line; the system timer is already fine.
#pragma once

namespace Veyr {

// Registers itself for its lifetime; any thread may create or destroy one. Not copyable: the
// registry holds its address.
class HighPerformanceTimerRequest {
public:
    // Intervals below 1 are raised to 1 (0 or less is reported).
    explicit HighPerformanceTimerRequest(int interval);
    ~HighPerformanceTimerRequest();
    HighPerformanceTimerRequest(const HighPerformanceTimerRequest&) = delete;
    HighPerformanceTimerRequest& operator=(const HighPerformanceTimerRequest&) = delete;

    int interval() const { return interval_; }

    // Recomputes the interval in force; the caller holds the registry's lock.
    static void UpdateInterval();

private:
    int interval_;
};

} // namespace Veyr
