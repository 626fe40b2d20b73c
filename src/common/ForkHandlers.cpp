// One pthread_atfork registration runs every component's handlers in rank order.
#include "common/ForkHandlers.h"

#include <atomic>
#include <mutex>
#include <pthread.h>

namespace Veyr {

namespace {

constexpr int kRanks = static_cast<int>(ForkRank::Count);

// A component's handlers in its rank's list, in the order they were added. Never freed, and
// never changed once reachable, but for next, which the next addition of the rank sets.
struct Entry {
    ForkHandlers handlers;
    const Entry* previous;
    std::atomic<const Entry*> next{nullptr};
};

// A fork never waits for a registrant: one may add handlers while holding a lock that a prepare
// handler takes, or log for the first time, whose logger adds its own. Registrants therefore
// publish each entry with one release store and take only a lock of their own, and a fork runs
// the lists as they were when it began (the snapshot), holding a lock no registrant takes.
struct Registered {
    // A pthread mutex, made anew in a child: a registrant may hold it when the process forks,
    // and the child has no thread to release it.
    pthread_mutex_t registering = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<const Entry*> first[kRanks] = {};
    Entry* last[kRanks] = {}; // under registering, and the child's after a fork

    // Lets one fork run at a time: the snapshot and the components' fork state are the forking
    // thread's alone.
    std::mutex forking;
    const Entry* snapshotFirst[kRanks] = {};
    const Entry* snapshotLast[kRanks] = {};
};

// Never freed: a fork may come while the process exits.
Registered& registered()
{
    static auto* all = new Registered;
    return *all;
}

void prepareAll()
{
    Registered& all = registered();
    all.forking.lock();
    // Read once: an entry added from here on, even while this fork runs, takes effect from the
    // next one, so that no parent or child handler runs whose prepare did not.
    for (int rank = 0; rank < kRanks; ++rank) {
        const Entry* first = all.first[rank].load(std::memory_order_acquire);
        const Entry* last = first;
        for (const Entry* entry = first; entry; entry = entry->next.load(std::memory_order_acquire))
            last = entry;
        all.snapshotFirst[rank] = first;
        all.snapshotLast[rank] = last;
    }
    for (int rank = 0; rank < kRanks; ++rank) {
        for (const Entry* entry = all.snapshotFirst[rank]; entry;
             entry = entry == all.snapshotLast[rank] ? nullptr : entry->next.load(std::memory_order_acquire))
            entry->handlers.prepare();
    }
}

// In the child only the forking thread lives on: the registrants' lock is made anew, and each
// rank's last entry found from its list, which a registrant cut off at the fork may have
// lengthened without recording it.
void resetRegistrantsInChild()
{
    Registered& all = registered();
    ::pthread_mutex_init(&all.registering, nullptr);
    for (int rank = 0; rank < kRanks; ++rank) {
        Entry* last = const_cast<Entry*>(all.first[rank].load(std::memory_order_acquire));
        for (Entry* entry = last; entry; entry = const_cast<Entry*>(entry->next.load(std::memory_order_acquire)))
            last = entry;
        all.last[rank] = last;
    }
}

template <void (*ForkHandlers::*after)()>
void afterFork()
{
    Registered& all = registered();
    for (int rank = kRanks - 1; rank >= 0; --rank) {
        for (const Entry* entry = all.snapshotLast[rank]; entry;
             entry = entry == all.snapshotFirst[rank] ? nullptr : entry->previous)
            (entry->handlers.*after)();
    }
    all.forking.unlock();
}

void afterForkInChild()
{
    resetRegistrantsInChild();
    afterFork<&ForkHandlers::child>();
}

} // namespace

void addForkHandlers(ForkRank rank, ForkHandlers handlers)
{
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(prepareAll, afterFork<&ForkHandlers::parent>, afterForkInChild); });
    Registered& all = registered();
    const int index = static_cast<int>(rank);
    // Made before the lock, so that the lock is held only for the few stores below.
    auto* entry = new Entry{handlers, nullptr};
    ::pthread_mutex_lock(&all.registering);
    entry->previous = all.last[index];
    // Filled before it is published: a fork that sees the entry sees it whole.
    if (all.last[index])
        all.last[index]->next.store(entry, std::memory_order_release);
    else
        all.first[index].store(entry, std::memory_order_release);
    all.last[index] = entry;
    ::pthread_mutex_unlock(&all.registering);
}

} // namespace Veyr
