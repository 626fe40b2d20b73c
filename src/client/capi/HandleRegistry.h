// The process-wide registries of live handles that every exported call checks its handle
// against, and the headset handle record that a headset handle points to.
#pragma once

#include "common/Exclusive.h"

#include <VeyrClient.h>

#include <memory>
#include <set>
#include <utility>

namespace Veyr {
class ClientHeadset;
class VeyrCompositorClient;
} // namespace Veyr

// The record behind a headset handle: the handle's value is its address. Its one member is an
// owner of the headset object; a compositor made from the headset holds another, so the
// object outlives the handle while one exists.
struct Veyr_Headset_ {
    std::shared_ptr<Veyr::ClientHeadset> headset;
};

namespace Veyr {

// One registry per handle type (Veyr_Headset_ or Veyr_Compositor_): the addresses of the live
// handles of that type. Created on first use and never destroyed, so calls made while the
// process exits and static objects are torn down still find it. Any thread; the mutex is held
// for one look-up, insertion or removal only.
template <class T>
Exclusive<std::set<const T*>>& globalObjectList()
{
    static auto* list = new Exclusive<std::set<const T*>>();
    return *list;
}

// True when the handle is live. A null handle is false without touching the registry. Throws
// only when the lock fails (std::system_error).
template <class T>
bool isValidObject(const T* handle)
{
    if (!handle)
        return false;
    auto list = globalObjectList<T>().lock();
    return list->count(handle) != 0;
}

// Makes the registries ready for a fork, once per process: their locks are held across it,
// and a forked child forgets every handle of its parent (refused there as not registered; the
// objects behind them, with their threads, are the parent's and are never ended in the child).
// Called before a handle is registered. Throws std::bad_alloc.
void watchForks();

// In a forked child: whether the handle was live in the parent at the fork (or in an earlier
// ancestor). Any thread; the answer is fixed once the child runs.
bool madeByParentProcess(const void* handle);

// Adds a handle; adding one already present changes nothing.
template <class T>
void insertObject(const T* handle)
{
    watchForks();
    globalObjectList<T>().lock()->insert(handle);
}

// Removes a handle; false when it was not live.
template <class T>
bool eraseObject(const T* handle)
{
    return globalObjectList<T>().lock()->erase(handle) != 0;
}

// Looks the handle up and, while the registry's lock still holds it live, runs use(handle)
// and returns what it gives (a default value when the handle is not live). A destroy removes
// the handle under the same lock before freeing it, so use() may copy an owner out of the
// record: the check and the taking of the reference are one step, and a destroy on another
// thread cannot free the object under a call that got its reference. use() must be short and
// must not reach the registry again.
template <class T, class Use>
auto withLiveObject(const T* handle, Use&& use) -> decltype(use(handle))
{
    if (!handle)
        return {};
    auto list = globalObjectList<T>().lock();
    if (list->count(handle) == 0)
        return {};
    return use(handle);
}

// Headset handles. A handle made by registerHeadset owns a record until unregisterHeadset.

// Allocates the record for the headset and registers its address; the record's owner is the
// only owner of the headset it is given. Throws std::bad_alloc (nothing registered then).
Veyr_Headset registerHeadset(std::shared_ptr<ClientHeadset> headset);

// The headset of a live handle, as a new owner; empty when the handle is not live.
std::shared_ptr<ClientHeadset> acquireHeadset(Veyr_Headset handle);

// The headset of a live handle as the owner a compositor made from it keeps: while that owner
// or a copy of it lives, the headset counts as held by a compositor. Taken under the registry's
// lock, so that a destroy of the handle either comes first (empty) or sees the hold.
std::shared_ptr<ClientHeadset> acquireHeadsetForCompositor(Veyr_Headset handle);

// Removes a live handle from the registry and frees its record, giving back the record's
// owner so that the caller releases it outside every lock (the last release ends the headset,
// which joins its threads). Empty, and nothing changed, when the handle was not live. The
// second form also says whether a compositor holds the headset, and so keeps it working: the
// last such hold to end then begins the headset's closing.
std::shared_ptr<ClientHeadset> unregisterHeadset(Veyr_Headset handle);
std::shared_ptr<ClientHeadset> unregisterHeadset(Veyr_Headset handle, bool& heldByCompositor);

// Compositor handles. The handle's value is the client's address; beside the registry's set,
// and changed only under its lock, the registry keeps the one owner of each live client and
// the number of calls running on it.

// Registers the client's address with the client's owner. Throws std::bad_alloc (nothing
// registered then).
Veyr_Compositor registerCompositor(std::shared_ptr<VeyrCompositorClient> client);

// One call's hold of a live compositor, for the length of the call: the client stays, and a
// destroy of its handle on another thread waits, until the hold ends. Holds may nest on a
// thread; the outermost hold of the thread that destroyed the handle inside it ends the client
// as it goes (destroyCompositor), so its destructor may wait for other threads' calls. The constructor throws std::system_error when the registry's lock fails (nothing
// held then).
class CompositorCall {
public:
    explicit CompositorCall(Veyr_Compositor handle);
    ~CompositorCall();
    CompositorCall(const CompositorCall&) = delete;
    CompositorCall& operator=(const CompositorCall&) = delete;

    // The client; null when the handle was not live.
    VeyrCompositorClient* client() const { return client_; }

    // The outermost call of the calling thread on the handle; null when it is in none.
    static const CompositorCall* outermostOn(Veyr_Compositor handle);

private:
    Veyr_Compositor handle_ = nullptr;
    VeyrCompositorClient* client_ = nullptr;
    // The call of this thread that this one runs inside, if any.
    CompositorCall* outer_ = nullptr;
};

// Removes a live handle, so that calls starting from now on refuse it, and begins the client's
// closing outside the lock, so that the calls still running on it give up their waits on the
// compositor (each within its own bound: a block lock, the frame-sync wait, a reply). Then, when
// the calling thread is not itself inside a call on the handle, waits until every call on it
// has let go and ends the client before it returns (the client unregisters the process at the
// compositor, joins its heartbeat and releases what it made on the application's device).
// Inside such a call (an application callback run by it) nothing waits here: the outermost
// call on the handle of the calling thread, as it lets go, waits in the same way for the other
// threads' calls (for two seconds at most; calls still running then are left to end the client,
// the last of them as it lets go) and ends the client, so that it has ended when that call
// returns. False, and nothing changed, when the handle was not live.
bool destroyCompositor(Veyr_Compositor handle);

// Removes a live handle, waits until every call on it has let go (as destroyCompositor does,
// without beginning the closing) and gives back the registry's owner, for the caller to
// release outside every lock (the release ends the client). Empty, and nothing changed, when
// the handle was not live. Not to be called inside a call on the handle.
std::shared_ptr<VeyrCompositorClient> unregisterCompositor(Veyr_Compositor handle);

} // namespace Veyr
