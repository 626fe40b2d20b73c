// Test controls of the stand-in surfaces: their pixels, the properties the last surface was
// made with, and a refusal of one size.
#pragma once

#include "render/macos/SurfaceStore.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Veyr::MacStandIn {

// The surface's pixels, 4-byte BGRA elements row after row, shared with every process that
// holds the surface.
uint8_t* surfacePixels(const MacPlatform::MacSurface& surface);
size_t surfaceByteCount(const MacPlatform::MacSurface& surface);

// What the last successful or refused creation of this process asked for.
MacPlatform::SurfaceProperties lastSurfaceProperties();

// Until cleared, creating a surface of exactly this size fails.
void refuseSurfaceSize(int32_t width, int32_t height);
void acceptEverySurfaceSize();

// The next surface this process makes gets this number (a surface left under it by an
// earlier run is removed first).
void useSurfaceIdNext(uint32_t surfaceId);

// Whether any process still holds the surface with this number.
bool surfaceExists(uint32_t surfaceId);

} // namespace Veyr::MacStandIn
