// The Linux library's layer block: the Linux form, its submit times on the system clock.
#pragma once

#include "client/compositor/CompositorLayerSharedMem.h"

#include <chrono>

struct Veyr::LayerBlock : PlatformLayerBlockOf<CompositorLayerSharedMem, std::chrono::system_clock> {};
