// The page-flip waiter: what a present path hands the driver with a frame, and what the flip
// handler fills when that frame reaches the screen.
#pragma once

#include "common/Exclusive.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace Veyr {

// Built empty (zero flip time, no callback). Not copyable: the driver holds its address.
struct DRMPageFlipCallbackData {
    // The flip time of "no flip waiting to be collected".
    static constexpr std::chrono::system_clock::time_point invalid{};

    DRMPageFlipCallbackData() = default;
    DRMPageFlipCallbackData(const DRMPageFlipCallbackData&) = delete;
    DRMPageFlipCallbackData& operator=(const DRMPageFlipCallbackData&) = delete;

    // Time of the last completed flip not yet collected; invalid when none.
    Exclusive<std::chrono::system_clock::time_point, std::mutex> flipTime{invalid};
    // Notified once per completed flip.
    std::condition_variable flipSignal;
    // Called by the flip handler before it locks, when set.
    std::function<void()> flipCallback;
};

} // namespace Veyr
