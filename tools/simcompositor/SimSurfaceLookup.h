// How the simulated compositor finds a surface that a macOS-form record names: the surfaces of
// the platform layer's stand-in are POSIX shared-memory segments named after their number,
// whose header gives the size. Written from that description, not from the library's code.
#pragma once

#include <cstdint>
#include <optional>

namespace VeyrSim::Compositor {

struct SurfaceSize {
    int32_t width = 0;
    int32_t height = 0;
};

// The size of surface `surfaceId`, or nothing when no process holds such a surface (or its
// header is unreadable). The surface's reference count is left alone: looking is not holding.
std::optional<SurfaceSize> lookUpSurface(uint32_t surfaceId);

} // namespace VeyrSim::Compositor
