// The Linux library's layer block: the Linux form, its submit times on the system clock.
#pragma once

#include "client/compositor/CompositorLayerSharedMem.h"

#include <chrono>

namespace Veyr {

struct LayerBlock : CompositorLayerSharedMem {
    using Form = CompositorLayerSharedMem;
    using TimeSource = std::chrono::system_clock;
};

} // namespace Veyr
