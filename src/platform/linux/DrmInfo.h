// The DRM state of the headset panel that the DRM screen set-up fills and the EGL backend
// carries; a backend without DRM carries an empty one.
#pragma once

#include "common/KillSignal.h"
#include "platform/linux/DRMPageFlipCallbackData.h"
#include "platform/linux/DrmDevice.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace Veyr {

// Copyable: copies share the device and the listener's kill-signal owner, so the device stays
// open and the page-flip listener runs until the last copy goes.
struct DrmInfo {
    DrmInfo() = default;
    // Throws the null-pointer error for an empty device.
    explicit DrmInfo(std::shared_ptr<DrmDevice> device);


    // Members go in reverse order: the listener is told to stop before the device it listens
    // on can close.
    std::shared_ptr<DrmDevice> device;
    uint32_t planeId = 0;
    uint32_t displayWidth = 0;
    uint32_t displayHeight = 0;
    // 0 when the mode reports no refresh rate.
    std::chrono::microseconds framePeriod{0};
    // A present step a buffer path may install; nothing installs one yet.
    std::function<void(DRMPageFlipCallbackData&)> presentFunction;
    std::shared_ptr<KillSignalSharedOwner> killSignalOwner;
};

} // namespace Veyr
