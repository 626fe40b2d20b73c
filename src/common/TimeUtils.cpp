// Time stamps and frame intervals.
#include "common/TimeUtils.h"

#include "common/DoOnce.h"
#include "common/Log.h"

#include <ctime>

namespace Veyr {

namespace {

// Turns wall-clock and monotonic readings into microsecond stamps, local-time text, frame steps
// and elapsed-time log lines. The stamp function joins both clocks, while the frame calculator and
// the scoped timer work on wall-clock times alone. The calculator carries the previous time from
// call to call, so separate frame sequences need separate instances.
int64_t nanosecondsOf(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int64_t getMicrosecondTimestamp()
{
    // Set once, on the first call: with the wall clock at 1,000,000 ns and the steady clock at
    // 400,000, the offset is 600,000, and a steady reading of 900,000 later gives 1500 us.
    static const int64_t clockEpochOffset = nanosecondsOf(std::chrono::system_clock::now()) - steadyNanoseconds();
    return (steadyNanoseconds() + clockEpochOffset) / 1000;
}

std::string formatTimeStr(const std::string& format)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // strftime gives 0 both for "did not fit" and for an empty result; grow until it is clearly
    // the latter.
    for (size_t size = 256; size <= 64 * 1024; size *= 4) {
        std::string out(size, '\0');
        size_t n = std::strftime(&out[0], out.size(), format.c_str(), &local);
        // A non-empty format that yields no text fails this at all five sizes, 256 to 65536, and
        // ends in the empty return below.
        if (n > 0 || format.empty()) {
            out.resize(n);
            return out;
        }
    }
    return std::string();
}

int64_t DtCalculator::update(std::chrono::system_clock::time_point now, int64_t maxStepUs, int64_t firstStepUs)
{
    auto nowNs = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    if (!started_) {
        started_ = true;
        lastUpdate_ = nowNs;
        return firstStepUs;
    }
    int64_t differenceNs = (nowNs - lastUpdate_).count();
    int64_t step = differenceNs / 1000;
    // Division truncates toward zero, so -999 ns is already step 0 and passes silently; -1500 ns
    // gives -1, which is logged and zeroed.
    if (differenceNs <= -1000) {
        struct NegativeStep {};
        if (DoOnce<NegativeStep>()) {
            Log(LogLevel::Error) << "Negative dt: " << step << "us, now: " << nanosecondsOf(now) / 1000
                                 << "us, lastUpdate: " << lastUpdate_.time_since_epoch().count() / 1000
                                 << "us, actualTime: " << nanosecondsOf(std::chrono::system_clock::now()) / 1000
                                 << "us";
        }
        step = 0;
    }
    if (step > maxStepUs)
        step = maxStepUs;
    accumulatedUs_ += step;
    // Moves even after a capped or negative step, so the time cut off is dropped and not carried
    // into the next step.
    lastUpdate_ = nowNs;
    return step;
}

SimpleTimer::SimpleTimer(std::string name) : start_(std::chrono::system_clock::now()), name_(std::move(name)) {}

SimpleTimer::~SimpleTimer()
{
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - start_);
    Log(LogLevel::Warning) << "Timer " << name_ << ": " << static_cast<long long>(elapsed.count()) << "us";
}

} // namespace Veyr
