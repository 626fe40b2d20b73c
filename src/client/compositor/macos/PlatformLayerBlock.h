// The macOS flavour's layer block: the macOS form, its submit times on the monotonic clock, as
// the macOS compositor expects them.
#pragma once

#include "client/compositor/CompositorLayerSharedMem.h"

#include <chrono>

struct Veyr::LayerBlock : PlatformLayerBlockOf<CompositorLayerSharedMemMacOS, std::chrono::steady_clock> {};
