// The state the analytics session shares with its worker and generator threads. Internal to
// the session's own files.
#pragma once

#include "client/analytics/AnalyticsEvent.h"
#include "common/Exclusive.h"

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
    // While writes fail, the events waiting for the next try are held to kHeldEventsLimit of
    // heldBytes, the oldest dropped first. heldBytes also counts the events of a try under way
    // (inFlightBytes), which are older than any here: those are kept until the try ends, so
    // recording drops from here only once these alone pass the limit. Recording keeps the count
    // only while holding, so it costs nothing while the disk takes the files.
    bool holding = false;
    size_t heldBytes = 0;
    size_t inFlightBytes = 0;
    unsigned long droppedEvents = 0; // since the worker last looked
};

// The most memory the events of failed writes may take; a full disk must not grow the host.
constexpr size_t kHeldEventsLimit = 16 * 1024 * 1024;

// About the memory one queued event takes, its nodes and strings, never less.
size_t heldEventBytes(const Event& event);

// Drops the oldest events from data.events while more than kHeldEventsLimit is held besides a
// try under way, into dropped, to be freed by the caller once the lock is let go.
void dropOldestHeld(AnalyticsData& data, EventBatch& dropped);

// Held by shared pointer by the session and its worker, so it outlives the session until the
// worker has written the last batch.
struct AnalyticsSessionImpl {
    Exclusive<AnalyticsData, std::mutex> analyticsData;
    std::condition_variable wakeUp; // waited on with the analyticsData mutex
    Exclusive<std::map<std::string, std::string>, std::mutex> standardParams;
    // The last written batch, handed back by the worker so that recording reuses its list and
    // map nodes and string storage instead of allocating: memory freed on the worker's thread
    // never reaches the recording threads' fast caches, which made allocation the bulk of a
    // recording. Replaced at every write and freed once the worker goes idle, so it holds at
    // most one file's worth of events, and only while events keep coming.
    Exclusive<EventBatch, std::mutex> spareEvents;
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

// The parameters every recorded event gets, over any of the caller's.
struct AutomaticParams {
    std::string_view eventId;
    long sessionDurationMs;
    long time; // seconds since the epoch
};

// Makes event the named event with params, the automatic parameters and the standard ones the
// params lack. event may be a written one: its map nodes and string storage are
// reused, and none of its content survives; what it had left over is freed by the caller's
// thread with params.
void composeEvent(Event& event, std::string name, std::map<std::string, std::string> params,
                  const AutomaticParams& automatic, const std::map<std::string, std::string>& standard);

// Thread bodies; each catches and logs its own failures.
void analyticsThread(std::shared_ptr<AnalyticsSessionImpl> impl);
void analyticsGenEvents(std::shared_ptr<SelfRef<AnalyticsSession>> selfRef, std::chrono::milliseconds interval);

// Whether ANALYTICS_LOGGING asks for the Debug lines; read at every logging point.
bool analyticsLogging();

} // namespace Veyr
