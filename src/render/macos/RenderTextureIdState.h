// What a render-texture id holds on macOS: its one reference to the system surface.
#pragma once

#include "common/macos/MacObject.h"
#include "render/RenderTextureId.h"
#include "render/macos/SurfaceStore.h"

namespace Veyr {

// Owned by one id (render/RenderTextureId.h), which holds one exactly while it is valid.
struct RenderTextureIdState {
    MacRef<MacPlatform::MacSurface> surface; // never null
};

} // namespace Veyr
