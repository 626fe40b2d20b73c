// The registry of live timer requests and the interval they put in force.
#include "common/HighPerformanceTimerRequest.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/Optional.h"

#include <mutex>
#include <set>

namespace Veyr {

namespace {

// Guards the two variables below. The constructor and destructor hold it across UpdateInterval,
// which must not lock it again because std::mutex is not recursive.
std::mutex timerRequestsLock;
std::set<HighPerformanceTimerRequest*> timerRequests;
// Empty while no request exists. Comparing against it keeps the log to actual changes of the
// interval.
Optional<int> lastSetInterval;

} // namespace

HighPerformanceTimerRequest::HighPerformanceTimerRequest(int interval) : interval_(interval < 1 ? 1 : interval)
{
    // interval_ is already raised to 1 by now, so the message shows the value the caller passed.
    if (interval <= 0)
        Log(LogLevel::Warning) << "Invalid timer interval: " << interval;
    std::lock_guard<std::mutex> lock(timerRequestsLock);
    timerRequests.insert(this);
    UpdateInterval();
}

HighPerformanceTimerRequest::~HighPerformanceTimerRequest()
{
    std::lock_guard<std::mutex> lock(timerRequestsLock);
    if (timerRequests.erase(this) == 0)
        Log(LogLevel::Error) << "Missing timer request";
    UpdateInterval();
}

void HighPerformanceTimerRequest::UpdateInterval()
{
    // The destructor runs this too, and an exception leaving a destructor would end the process,
    // so failures are only logged.
    try {
        if (timerRequests.empty()) {
            if (lastSetInterval) {
                Log(LogLevel::Debug) << "Clearing timer interval";
                lastSetInterval.reset();
            }
            return;
        }
        // With requests for 5, 2 and 8 the result is 2. When the request for 2 is destroyed it has
        // already left the set, and the result becomes 5.
        int smallest = (*timerRequests.begin())->interval_;
        for (auto* request : timerRequests)
            if (request->interval_ < smallest)
                smallest = request->interval_;
        if (!lastSetInterval || *lastSetInterval != smallest) {
            Log(LogLevel::Debug) << "Setting timer interval to: " << smallest;
            lastSetInterval = smallest;
        }
    } catch (...) {
        Log(LogLevel::Error) << "Unable to update the timer inteval: " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
