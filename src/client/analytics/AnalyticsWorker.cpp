// The analytics session's two threads: the worker that batches queued events into event files,
// and the generator of the periodic "SessionUpdate" event.
#include "client/analytics/AnalyticsEventFile.h"
#include "client/analytics/AnalyticsSession.h"
#include "client/analytics/AnalyticsSessionImpl.h"
#include "common/Config.h"
#include "common/ConfigKeys.h"
#include "common/Errors.h"
#include "common/Log.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace Veyr {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kBatchDelay{2};
constexpr std::chrono::seconds kRetryDelay{1};

// Whether the file format can hold the event: recording refuses every other, so this is the
// last guard, which keeps one such event from holding back the events around it.
bool fitsFormat(const Event& event)
{
    if (event.name.size() > kAnalyticsFormatLimit || event.params.size() > kAnalyticsFormatLimit)
        return false;
    return std::all_of(event.params.begin(), event.params.end(), [](const auto& param) {
        return param.first.size() <= kAnalyticsFormatLimit && param.second.size() <= kAnalyticsFormatLimit;
    });
}

// An event the format cannot hold is dropped, with an Error line, before anything is written.
void dropUnwritable(EventBatch& batch)
{
    for (auto event = batch.begin(); event != batch.end();) {
        if (fitsFormat(*event)) {
            ++event;
            continue;
        }
        Log(LogLevel::Error) << "Dropping an analytics event the file format cannot hold: "
                             << static_cast<unsigned long>(event->params.size()) << " params";
        event = batch.erase(event);
    }
}

// One file holds at most kAnalyticsFormatLimit events; a larger batch (a burst, or events that
// piled up while writes failed) goes out as several files, oldest first. Whatever could not be
// written stays at the front of the batch, in recording order; what was written is moved to
// the end of written.
bool writeBatch(EventBatch& batch, EventBatch& written)
{
    dropUnwritable(batch);
    while (!batch.empty()) {
        EventBatch chunk;
        if (batch.size() <= kAnalyticsFormatLimit)
            chunk.swap(batch);
        else
            chunk.splice(chunk.end(), batch, batch.begin(), std::next(batch.begin(), kAnalyticsFormatLimit));
        if (!persistToDisk(chunk)) {
            batch.splice(batch.begin(), chunk);
            return false;
        }
        written.splice(written.end(), chunk);
    }
    return true;
}

size_t batchBytes(const EventBatch& batch)
{
    size_t bytes = 0;
    for (const Event& event : batch)
        bytes += heldEventBytes(event);
    return bytes;
}

// Offers written events for reuse in place of the spare ones that went unused; those are freed
// here, off every lock.
void recycle(AnalyticsSessionImpl& impl, EventBatch& done)
{
    if (done.size() > kAnalyticsFormatLimit)
        done.erase(std::next(done.begin(), kAnalyticsFormatLimit), done.end());
    impl.spareEvents.lock()->swap(done);
    done.clear();
}

void runWorker(AnalyticsSessionImpl& impl)
{
    if (analyticsLogging())
        Log(LogLevel::Debug) << "Starting analytics thread";

    EventBatch batch;
    bool batchOpen = false;
    SteadyClock::time_point deadline;
    // One Warning for each stretch of failed writes that drops events; a written file ends it.
    bool droppingReported = false;

    // Held except while writing and while waiting, so recording never waits for the disk.
    auto data = impl.analyticsData.lock();
    for (;;) {
        if (analyticsLogging())
            Log(LogLevel::Debug) << "Analytics thread wake";

        // Only the requests made before this pass are answered by it: a later one must see
        // the events its caller recorded before asking.
        std::list<std::promise<void>> flushes;
        flushes.swap(data->flushRequests);
        EventBatch dropped; // freed with the lock let go

        if (!data->events.empty()) {
            if (!batchOpen) {
                batchOpen = true;
                deadline = SteadyClock::now() + kBatchDelay;
            }
            batch.splice(batch.end(), data->events);
        }

        if (batchOpen && (!data->running || !flushes.empty() || SteadyClock::now() >= deadline)) {
            data->inFlightBytes = data->holding ? data->heldBytes : 0;
            data.uniqueLock().unlock();
            EventBatch done;
            const bool written = writeBatch(batch, done);
            const bool wroteAny = !done.empty();
            recycle(impl, done);
            data.uniqueLock().lock();
            data->inFlightBytes = 0;
            if (wroteAny)
                droppingReported = false;
            if (written) {
                batchOpen = false;
                data->holding = false;
                data->heldBytes = 0;
            } else if (data->running) {
                // Tried again with whatever arrives meanwhile. Until then the batch waits at the
                // front of the queue, where recording drops the oldest events once too many
                // are held.
                deadline = SteadyClock::now() + kRetryDelay;
                data->events.splice(data->events.begin(), batch);
                data->holding = true;
                data->heldBytes = batchBytes(data->events);
                dropOldestHeld(*data, dropped);
            } else {
                data.uniqueLock().unlock();
                EventBatch done;
                if (!writeBatch(batch, done)) {
                    Log(LogLevel::Error) << "Loosing " << static_cast<unsigned long>(batch.size()) << " events!";
                    batch.clear();
                }
                // The flush requests of this pass are dropped unfulfilled, which ends their waits.
                break;
            }
        }

        for (auto& flush : flushes)
            flush.set_value();
        flushes.clear();

        if (data->holding) {
            // Held in the queue, within reach of recording's limit, while the worker waits.
            data->events.splice(data->events.begin(), batch);
            if (data->droppedEvents != 0 && !droppingReported) {
                Log(LogLevel::Warning) << "Analytics files cannot be written: dropping the oldest events beyond "
                                       << static_cast<unsigned long>(kHeldEventsLimit) << " bytes held";
                droppingReported = true;
            }
            data->droppedEvents = 0;
        }
        if (!dropped.empty()) {
            data.uniqueLock().unlock();
            dropped.clear();
            data.uniqueLock().lock();
        }

        data->batchOpen = batchOpen;
        if (data->running) {
            // Events recorded while a batch is open need no wake-up: the deadline takes them.
            if (batchOpen) {
                impl.wakeUp.wait_until(data.uniqueLock(), deadline,
                                       [&] { return !data->running || !data->flushRequests.empty(); });
            } else {
                // Recording has paused: the spare events are not kept through the pause.
                EventBatch unused;
                if (data->events.empty())
                    impl.spareEvents.lock()->swap(unused);
                if (!unused.empty()) {
                    data.uniqueLock().unlock();
                    unused.clear();
                    data.uniqueLock().lock();
                }
                impl.wakeUp.wait(data.uniqueLock(), [&] {
                    return !data->running || !data->flushRequests.empty() || !data->events.empty();
                });
            }
        } else if (!batchOpen && data->events.empty()) {
            // Events recorded during the last write are still queued; they make one more pass.
            break;
        }
    }

    if (analyticsLogging())
        Log(LogLevel::Debug) << "Cleanly exiting analytics thread";
}

} // namespace

bool analyticsLogging() { return Config<ConfigKeys::analyticsLogging>::value(); }

size_t heldEventBytes(const Event& event)
{
    // A list node and the event, each map node with its pair, and every string's capacity as if
    // on the heap (a reused event keeps the capacity of what it held before), each with room for
    // the allocator's header and rounding.
    constexpr size_t kEventBytes = 2 * sizeof(void*) + sizeof(Event) + 64;
    constexpr size_t kParamBytes = 4 * sizeof(void*) + 2 * sizeof(std::string) + 96;
    size_t bytes = kEventBytes + event.name.capacity();
    for (const auto& [key, value] : event.params)
        bytes += kParamBytes + key.capacity() + value.capacity();
    return bytes;
}

void dropOldestHeld(AnalyticsData& data, EventBatch& dropped)
{
    while (data.heldBytes > kHeldEventsLimit + data.inFlightBytes && !data.events.empty()) {
        data.heldBytes -= std::min(data.heldBytes, heldEventBytes(data.events.front()));
        dropped.splice(dropped.end(), data.events, data.events.begin());
        ++data.droppedEvents;
    }
}

void analyticsThread(std::shared_ptr<AnalyticsSessionImpl> impl)
{
    try {
        runWorker(*impl);
    } catch (...) {
        Log(LogLevel::Error) << "Analytics thread failed: " << CurrentExceptionMessage();
    }
}

void analyticsGenEvents(std::shared_ptr<SelfRef<AnalyticsSession>> selfRef, std::chrono::milliseconds interval)
{
    try {
        if (analyticsLogging())
            Log(LogLevel::Debug) << "AnalyticsGenEvents starting with interval " << static_cast<long>(interval.count())
                                 << "ms";
        auto next = SteadyClock::now();
        int count = 0;
        // Recording under this lock keeps the session alive for the call: its destructor
        // clears the pointer under the same lock.
        auto session = selfRef->pointer.lock();
        while (AnalyticsSession* live = *session) {
            // After a stall every missed period is recorded, with consecutive counts.
            while (SteadyClock::now() >= next) {
                live->recordEvent("SessionUpdate", "Count", std::to_string(count));
                ++count;
                next += interval;
            }
            selfRef->cleared.wait_until(session.uniqueLock(), next);
        }
        if (analyticsLogging())
            Log(LogLevel::Debug) << "AnalyticsGenEvents exiting gracefully";
    } catch (...) {
        // A thread's escaping exception would end the application.
        Log(LogLevel::Error) << "Analytics event generator failed: " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
