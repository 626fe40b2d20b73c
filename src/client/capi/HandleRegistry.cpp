// Headset handle records, the compositor clients' owners, and their registries.
#include "client/capi/HandleRegistry.h"

#include "client/compositor/CompositorClientData.h"
#include "client/compositor/CompositorExchange.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "client/headset/ClientHeadset.h"
#include "client/capi/HandlePins.h"
#include "common/ForkHandlers.h"
#include "common/Log.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

// The analytics session's record (its entry points' own); only its address is kept here.
struct Veyr_AnalyticsSession_;

namespace Veyr {
namespace {

// A compositor client as the registry keeps it: its one owner, and the calls running on it.
struct CompositorEntry {
    std::shared_ptr<VeyrCompositorClient> owner;
    size_t calls = 0;
    // Set by a destroy made inside calls on the client, which cannot wait for them: the
    // outermost of them on the destroying thread waits for the other threads' calls as it ends
    // and then ends the client. The other calls only wake it.
    const CompositorCall* endingCall = nullptr;
    // Set when that call could not wait the other calls out: the last call to let go ends the
    // client instead.
    bool lastCallEnds = false;
};
using CompositorEntries = std::map<const Veyr_Compositor_*, CompositorEntry>;

// The compositor clients by handle. Read and changed only while the compositor registry's lock
// is held. An entry comes with its handle and goes once its handle has gone and no call holds
// it, so that its address is not reused while a call may still use the client. Never freed,
// like the registry itself.
CompositorEntries& compositorEntries()
{
    static auto* entries = new CompositorEntries();
    return *entries;
}

// Notified, under the compositor registry's lock, when the last call on a client lets go.
// Never freed.
std::condition_variable& compositorCallsEnded()
{
    static auto* ended = new std::condition_variable();
    return *ended;
}

} // namespace

// The innermost compositor call of the calling thread; each call links to the one it runs in.
// A plain pointer, so that it outlives the thread's other objects at its exit.
static thread_local CompositorCall* innermostCall = nullptr;

const CompositorCall* CompositorCall::outermostOn(Veyr_Compositor handle)
{
    const CompositorCall* outermost = nullptr;
    for (const CompositorCall* call = innermostCall; call; call = call->outer_)
        if (call->handle_ == handle)
            outermost = call;
    return outermost;
}

namespace {

// The compositor owners of a headset: how many there are, and whether the headset's handle has
// gone, in which case the last of them to go begins the headset's closing.
struct Holds {
    size_t count = 0;
    bool handleGone = false;
};

// The holds of each headset compositors hold, by its address. Read and changed only while the
// headset registry's lock is held; an entry goes when its count does. Never freed.
std::map<const ClientHeadset*, Holds>& compositorHolds()
{
    static auto* holds = new std::map<const ClientHeadset*, Holds>();
    return *holds;
}

// The owner behind a compositor's headset: counted in compositorHolds while it lives. The
// headset itself is released after the count, outside the lock.
struct CompositorHold {
    std::shared_ptr<ClientHeadset> headset;
    bool counted = false;

    ~CompositorHold()
    {
        if (!counted)
            return;
        bool lastAfterTheHandle = false;
        try {
            auto list = globalObjectList<Veyr_Headset_>().lock();
            auto& holds = compositorHolds();
            auto it = holds.find(headset.get());
            if (it != holds.end() && --it->second.count == 0) {
                lastAfterTheHandle = it->second.handleGone;
                holds.erase(it);
            }
        } catch (...) {
            // Only a failed lock: the headset then counts as held for good, which costs a
            // destroy of its handle, or the end of its last compositor after that, the early
            // end of waiting calls, nothing else.
        }
        // The handle's destroy left the closing to the last compositor: a call still waiting for
        // a reply on another thread gives up within the grace and lets go of the headset. Begun
        // outside the registry's lock, as the destroy begins it.
        if (lastAfterTheHandle)
            headset->beginClosing();
    }
};

// The registries' locks while a fork runs; touched by the forking thread alone.
struct ForkLocks {
    std::optional<Exclusive<std::set<const Veyr_Headset_*>>::LockType> headsets;
    std::optional<Exclusive<std::set<const Veyr_Compositor_*>>::LockType> compositors;
    std::optional<Exclusive<std::set<const Veyr_AnalyticsSession_*>>::LockType> sessions;
};
ForkLocks forkLocks;

void lockForFork()
{
    forkLocks.headsets.emplace(globalObjectList<Veyr_Headset_>().lock());
    forkLocks.compositors.emplace(globalObjectList<Veyr_Compositor_>().lock());
    forkLocks.sessions.emplace(globalObjectList<Veyr_AnalyticsSession_>().lock());
}

void unlockAfterFork()
{
    forkLocks.sessions.reset();
    forkLocks.compositors.reset();
    forkLocks.headsets.reset();
}

// The parent's handles are forgotten, not closed: their records and the owners kept beside
// them are left as they are (a release could end an object whose threads the child lacks).
// Written only in a forked child before it runs anything else; read-only from then on.
std::set<const void*>* inheritedHandles = nullptr;
// The owners of the parent's compositors, kept alive (a release could end an object whose
// threads the child lacks) and reachable, so that leak checkers do not count them at exit.
// The calls counted in them ran on the parent's threads, which the child does not have.
CompositorEntries* inheritedOwners = nullptr;

void forgetParentsHandles()
{
    if (!inheritedHandles)
        inheritedHandles = new std::set<const void*>;
    inheritedHandles->insert((*forkLocks.headsets)->begin(), (*forkLocks.headsets)->end());
    inheritedHandles->insert((*forkLocks.compositors)->begin(), (*forkLocks.compositors)->end());
    inheritedHandles->insert((*forkLocks.sessions)->begin(), (*forkLocks.sessions)->end());
    (*forkLocks.headsets)->clear();
    (*forkLocks.compositors)->clear();
    (*forkLocks.sessions)->clear();
    if (!inheritedOwners)
        inheritedOwners = new CompositorEntries;
    // Moves the nodes themselves: a child forked from a child keeps its grandparent's owners too.
    inheritedOwners->merge(compositorEntries());
    compositorEntries().clear();
    compositorHolds().clear();
    forgetPinsOfOtherThreads();
    unlockAfterFork();
}

} // namespace

bool madeByParentProcess(const void* handle) { return inheritedHandles && inheritedHandles->count(handle) != 0; }

void watchForks()
{
    static std::once_flag once;
    std::call_once(once, [] { addForkHandlers(ForkRank::Handles, {lockForFork, unlockAfterFork, forgetParentsHandles}); });
}

Veyr_Headset registerHeadset(std::shared_ptr<ClientHeadset> headset)
{
    watchForks();
    auto record = std::make_unique<Veyr_Headset_>();
    record->headset = std::move(headset);
    auto list = globalObjectList<Veyr_Headset_>().lock();
    list->insert(record.get());
    headsetRegistryChanged();
    // Registered: from here the registry's entry is what owns the record until unregister.
    return record.release();
}

std::shared_ptr<ClientHeadset> acquireHeadset(Veyr_Headset handle)
{
    return withLiveObject<Veyr_Headset_>(handle, [](const Veyr_Headset_* record) { return record->headset; });
}

std::shared_ptr<ClientHeadset> acquireHeadsetForCompositor(Veyr_Headset handle)
{
    return withLiveObject<Veyr_Headset_>(handle, [](const Veyr_Headset_* record) -> std::shared_ptr<ClientHeadset> {
        // Everything that may throw comes before the count; an uncounted hold takes no lock
        // when it goes, here under the registry's.
        auto hold = std::make_shared<CompositorHold>();
        hold->headset = record->headset;
        ++compositorHolds()[record->headset.get()].count;
        hold->counted = true;
        return std::shared_ptr<ClientHeadset>(hold, hold->headset.get());
    });
}

std::shared_ptr<ClientHeadset> unregisterHeadset(Veyr_Headset handle)
{
    bool heldByCompositor = false;
    return unregisterHeadset(handle, heldByCompositor);
}

std::shared_ptr<ClientHeadset> unregisterHeadset(Veyr_Headset handle, bool& heldByCompositor)
{
    std::unique_ptr<Veyr_Headset_> record;
    {
        auto list = globalObjectList<Veyr_Headset_>().lock();
        if (!handle || list->erase(handle) == 0)
            return {};
        headsetRegistryChanged();
        record.reset(handle);
        auto held = compositorHolds().find(record->headset.get());
        heldByCompositor = held != compositorHolds().end();
        if (heldByCompositor)
            held->second.handleGone = true;
    }
    // A getter that pinned the handle before it left the registry still reads the record.
    waitUntilUnpinned(handle);
    // Calls that took their owner before the erase keep the headset alive; this owner is
    // released by the caller, outside the lock.
    return std::move(record->headset);
}

Veyr_Compositor registerCompositor(std::shared_ptr<VeyrCompositorClient> client)
{
    watchForks();
    // The handle is the client's address: the incomplete handle type is never dereferenced.
    auto handle = reinterpret_cast<Veyr_Compositor>(client.get());
    auto list = globalObjectList<Veyr_Compositor_>().lock();
    compositorEntries()[handle].owner = std::move(client);
    try {
        list->insert(handle);
    } catch (...) {
        compositorEntries().erase(handle);
        throw;
    }
    return handle;
}

namespace {

// Under the registry's lock: the handle leaves the set, and its entry from then on waits for
// its calls; a destroy made inside calls on the handle names the outermost of them on its
// thread as the one that ends the client. Null when the handle was not live.
VeyrCompositorClient* removeHandle(Veyr_Compositor handle, const CompositorCall* endingCall)
{
    auto list = globalObjectList<Veyr_Compositor_>().lock();
    if (!handle || list->erase(handle) == 0)
        return nullptr;
    auto it = compositorEntries().find(handle);
    if (it == compositorEntries().end())
        return nullptr;
    it->second.endingCall = endingCall;
    return it->second.owner.get();
}

// How long the call that ends a client destroyed inside it waits for the other threads' calls.
// Each of them gives up its waits on a closing compositor within its bound (a block lock at once,
// a reply within the grace, the frame-sync wait within its 200 ms); one still running after
// this waits on something else, perhaps on what the application holds on this thread.
constexpr std::chrono::seconds kEndingCallWait{2};

// Waits until no call holds the handle's entry, then takes its owner and drops the entry. The
// waits are those of the calls, each bounded once the client is closing (given): an exchange
// still waiting once the closing's grace has passed is ended, since one made on the caller's
// thread would read on to its own time-out. With a deadline, calls still running at it are
// left to end the client, the last of them as it lets go, and null comes back.
std::shared_ptr<VeyrCompositorClient> takeOnceCallsEnd(Veyr_Compositor handle, VeyrCompositorClient* closing,
                                                       const std::chrono::steady_clock::time_point* until = nullptr)
{
    auto list = globalObjectList<Veyr_Compositor_>().lock();
    auto entries = &compositorEntries();
    const auto callsEnded = [&] {
        auto it = entries->find(handle);
        return it == entries->end() || it->second.calls == 0;
    };
    if (closing) {
        while (!compositorCallsEnded().wait_for(list.uniqueLock(), closingReplyGrace, callsEnded)) {
            if (until && std::chrono::steady_clock::now() >= *until) {
                auto it = entries->find(handle);
                if (it == entries->end())
                    return {};
                it->second.endingCall = nullptr;
                it->second.lastCallEnds = true;
                Log(LogLevel::Warning) << "Compositor destroyed inside a call: calls on other threads still ran after "
                                       << std::chrono::milliseconds(kEndingCallWait).count()
                                       << " ms; the last of them ends the client";
                return {};
            }
            // The client lives while its entry holds its owner, which only this thread takes.
            list.uniqueLock().unlock();
            endStalledExchanges(closing->data());
            list.uniqueLock().lock();
        }
    } else {
        compositorCallsEnded().wait(list.uniqueLock(), callsEnded);
    }
    auto it = entries->find(handle);
    if (it == entries->end())
        return {};
    std::shared_ptr<VeyrCompositorClient> owner = std::move(it->second.owner);
    entries->erase(it);
    return owner;
}

// The end of a client destroyed inside calls on it, by the outermost of them on the destroying
// thread as it lets go, when that thread holds nothing of the client any more: the other
// threads' calls are waited for as a plain destroy waits for them, within kEndingCallWait.
std::shared_ptr<VeyrCompositorClient> endOnceOtherCallsEnd(Veyr_Compositor handle, VeyrCompositorClient* client)
{
    const auto until = std::chrono::steady_clock::now() + kEndingCallWait;
    return takeOnceCallsEnd(handle, client, &until);
}

} // namespace

CompositorCall::CompositorCall(Veyr_Compositor handle)
{
    client_ = withLiveObject<Veyr_Compositor_>(handle, [](const Veyr_Compositor_* live) -> VeyrCompositorClient* {
        auto it = compositorEntries().find(live);
        if (it == compositorEntries().end())
            return nullptr;
        ++it->second.calls;
        return it->second.owner.get();
    });
    if (client_) {
        handle_ = handle;
        outer_ = innermostCall;
        innermostCall = this;
    }
}

CompositorCall::~CompositorCall()
{
    if (!client_)
        return;
    // Holds end in the reverse order of their start on a thread.
    innermostCall = outer_;
    std::shared_ptr<VeyrCompositorClient> last;
    try {
        auto list = globalObjectList<Veyr_Compositor_>().lock();
        auto it = compositorEntries().find(handle_);
        // None in a forked child, whose entries are the parent's: nothing waits there.
        if (it == compositorEntries().end())
            return;
        --it->second.calls;
        if (it->second.endingCall == this) {
            list.uniqueLock().unlock();
            last = endOnceOtherCallsEnd(handle_, client_);
        } else if (it->second.calls == 0) {
            if (it->second.lastCallEnds) {
                last = std::move(it->second.owner);
                compositorEntries().erase(it);
            } else {
                compositorCallsEnded().notify_all();
            }
        }
    } catch (...) {
        // Only a failed lock: the destroy of the handle then waits for good, the client is
        // never freed. Nothing else is lost.
    }
    // Outside the lock: the client ends here, joining its heartbeat.
    last.reset();
}

bool destroyCompositor(Veyr_Compositor handle)
{
    // Inside calls on the handle (an application callback that a call ran): waiting for the
    // calls would wait for those, so the outermost of them ends the client as it lets go.
    const CompositorCall* outermost = CompositorCall::outermostOn(handle);
    VeyrCompositorClient* client = removeHandle(handle, outermost);
    if (!client)
        return false;
    // The entry's owner keeps the client until this thread takes it, or, nested, until the
    // outermost call this thread is inside takes it.
    client->beginClosing();
    if (outermost)
        return true;
    std::shared_ptr<VeyrCompositorClient> owner = takeOnceCallsEnd(handle, client);
    // The client ends here, outside the lock: it unregisters the process at the compositor,
    // joins its heartbeat and releases its objects on the application's device.
    owner.reset();
    return true;
}

std::shared_ptr<VeyrCompositorClient> unregisterCompositor(Veyr_Compositor handle)
{
    if (!removeHandle(handle, nullptr))
        return {};
    return takeOnceCallsEnd(handle, nullptr);
}

} // namespace Veyr
