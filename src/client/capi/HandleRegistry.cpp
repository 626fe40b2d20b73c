// Headset handle records and their registry.
#include "client/capi/HandleRegistry.h"

#include "client/headset/ClientHeadset.h"
#include "client/capi/HandlePins.h"

namespace Veyr {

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

} // namespace Veyr
