// What the mirror call hands the application: the mirror texture as the public record of its
// graphics API, written without the caller seeing the rendering interfaces.
#pragma once

#include <VeyrClient.h>

#include <cstdint>

namespace Veyr {

class ITexture;

// The layer type of a mirror (the protocol's INTERNAL_NO_DISPLAY): shown nowhere, rendered into.
constexpr int32_t mirrorLayerType = -65536;

// Writes the texture's width and height where the pointers are not null, then copies its
// public record (24, 16, 16 or 104 bytes by its API) into out, which must hold that many.
// Throws "Invalid graphics api: " + the tag for a record of no known API.
void writeMirrorTexture(ITexture& texture, Veyr_CompositorTexture& out, int32_t* outWidth, int32_t* outHeight);

} // namespace Veyr
