// Headset handle records, the compositor clients' owners, and their registries.
#include "client/capi/HandleRegistry.h"

#include "client/compositor/VeyrCompositorClient.h"
#include "client/headset/ClientHeadset.h"
#include "client/capi/HandlePins.h"

#include <map>

namespace Veyr {
namespace {

// The owners of the live compositor clients, by handle. Read and changed only while the
// compositor registry's lock is held, so an entry and its handle come and go together. Never
// freed, like the registry itself.
std::map<const Veyr_Compositor_*, std::shared_ptr<VeyrCompositorClient>>& compositorOwners()
{
    static auto* owners = new std::map<const Veyr_Compositor_*, std::shared_ptr<VeyrCompositorClient>>();
    return *owners;
}

} // namespace

Veyr_Headset registerHeadset(std::shared_ptr<ClientHeadset> headset)
{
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

std::shared_ptr<ClientHeadset> unregisterHeadset(Veyr_Headset handle)
{
    std::unique_ptr<Veyr_Headset_> record;
    {
        auto list = globalObjectList<Veyr_Headset_>().lock();
        if (!handle || list->erase(handle) == 0)
            return {};
        headsetRegistryChanged();
        record.reset(handle);
    }
    // A getter that pinned the handle before it left the registry still reads the record.
    waitUntilUnpinned(handle);
    // Calls that took their owner before the erase keep the headset alive; this owner is
    // released by the caller, outside the lock.
    return std::move(record->headset);
}

Veyr_Compositor registerCompositor(std::shared_ptr<VeyrCompositorClient> client)
{
    // The handle is the client's address: the incomplete handle type is never dereferenced.
    auto handle = reinterpret_cast<Veyr_Compositor>(client.get());
    auto list = globalObjectList<Veyr_Compositor_>().lock();
    compositorOwners()[handle] = std::move(client);
    try {
        list->insert(handle);
    } catch (...) {
        compositorOwners().erase(handle);
        throw;
    }
    return handle;
}

std::shared_ptr<VeyrCompositorClient> acquireCompositor(Veyr_Compositor handle)
{
    return withLiveObject<Veyr_Compositor_>(handle, [](const Veyr_Compositor_* live) {
        auto it = compositorOwners().find(live);
        return it == compositorOwners().end() ? std::shared_ptr<VeyrCompositorClient>() : it->second;
    });
}

std::shared_ptr<VeyrCompositorClient> unregisterCompositor(Veyr_Compositor handle)
{
    auto list = globalObjectList<Veyr_Compositor_>().lock();
    if (!handle || list->erase(handle) == 0)
        return {};
    auto it = compositorOwners().find(handle);
    if (it == compositorOwners().end())
        return {};
    std::shared_ptr<VeyrCompositorClient> owner = std::move(it->second);
    compositorOwners().erase(it);
    return owner;
}

} // namespace Veyr
