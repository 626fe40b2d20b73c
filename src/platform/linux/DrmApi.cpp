// The process's DRM layer and the test hook that replaces it.
#include "platform/linux/DrmApi.h"

#include "common/Log.h"

#include <atomic>

namespace Veyr {

// Defined next to the libdrm calls, the only unit that includes libdrm's mode-setting header.
DrmApi& libdrmApi();

namespace {

std::atomic<DrmApi*> hookedApi{nullptr};

} // namespace

DrmApi& drmApi()
{
    DrmApi* hooked = hookedApi.load(std::memory_order_acquire);
    return hooked ? *hooked : libdrmApi();
}

DrmApiHook::DrmApiHook(DrmApi& api) : previous_(hookedApi.exchange(&api, std::memory_order_acq_rel)) {}

DrmApiHook::~DrmApiHook() { hookedApi.store(previous_, std::memory_order_release); }

void closeDrmDeviceByName(int fd)
{
    const int result = drmApi().drmClose(fd);
    if (result != 0)
        Log(LogLevel::Error) << "drmClose " << fd << ": " << result;
}

} // namespace Veyr
