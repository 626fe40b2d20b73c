// The system's shared pixel surfaces as the render-texture ids reach them: made with a size,
// found again by the number the system gives each one, in this process or any other.
#pragma once

#include "common/macos/MacObject.h"

#include <cstdint>

namespace Veyr::MacPlatform {

// One surface. Its pixels stay while any process holds a reference to it, and every process
// that looks it up by its number sees the same bytes. Any thread.
class MacSurface : public CountedMacObject<MacSurface> {
public:
    // The number another process looks the surface up by; never 0.
    virtual uint32_t surfaceId() const = 0;
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
};

// What a surface is made with, and nothing more: the pixel layout is the binding backend's
// business.
struct SurfaceProperties {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPerElement = 0;
    // Other processes may look it up by its number.
    bool global = false;
};

namespace SurfaceStore {

// A new surface holding one reference for the caller; null when the system refuses it.
MacSurface* create(const SurfaceProperties& properties);

// The surface with that number, holding one reference for the caller; null when no process
// holds it any more (or never did).
MacSurface* lookup(uint32_t surfaceId);

} // namespace SurfaceStore

} // namespace Veyr::MacPlatform
