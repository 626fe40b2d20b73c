// The state the analytics session shares with its worker and generator threads. Internal to
// the session's own files.
#pragma once

#include "client/analytics/AnalyticsEvent.h"
#include "common/Exclusive.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Veyr {

class AnalyticsSession;

struct AnalyticsData {
    // Cleared by the session's destructor; the worker ends once nothing is left to write.
    bool running = true;
    // Set by the worker while it holds a batch with a deadline: it takes the queue at that
    // deadline anyway, so a recording need not wake it.
    bool batchOpen = false;
    std::list<std::promise<void>> flushRequests;
    EventBatch events;
};

// Held by shared pointer by the session and its worker, so it outlives the session until the
// worker has written the last batch.
struct AnalyticsSessionImpl {
    Exclusive<AnalyticsData, std::mutex> analyticsData;
    std::condition_variable wakeUp; // waited on with the analyticsData mutex
    Exclusive<std::map<std::string, std::string>, std::mutex> standardParams;
    const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
};

// Points at the live session until it is destroyed. The generator thread records only while
// it holds the lock and sees the pointer set, so the session cannot finish dying under a call.
template <class T>
struct SelfRef {
    explicit SelfRef(T* object) : pointer(object) {}
    ~SelfRef() { clear(); }
    SelfRef(const SelfRef&) = delete;
    SelfRef& operator=(const SelfRef&) = delete;

    void clear()
    {
        auto lock = pointer.lock();
        *lock = nullptr;
        cleared.notify_all();
    }

    Exclusive<T*, std::mutex> pointer;
    std::condition_variable cleared; // waited on with the pointer's mutex
};

// Thread bodies; each catches and logs its own failures.
void analyticsThread(std::shared_ptr<AnalyticsSessionImpl> impl);
void analyticsGenEvents(std::shared_ptr<SelfRef<AnalyticsSession>> selfRef, std::chrono::milliseconds interval);

// Whether ANALYTICS_LOGGING asks for the Debug lines; read at every logging point.
bool analyticsLogging();

} // namespace Veyr
