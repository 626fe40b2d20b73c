// The macOS flavour's layer block: the macOS form, its submit times on the monotonic clock, as
// the macOS compositor expects them.
#pragma once

#include "client/compositor/CompositorLayerSharedMem.h"

#include <chrono>

namespace Veyr {

struct LayerBlock : CompositorLayerSharedMemMacOS {
    using Form = CompositorLayerSharedMemMacOS;
    using TimeSource = std::chrono::steady_clock;
};

} // namespace Veyr
