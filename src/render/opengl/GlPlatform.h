// What the OpenGL core asks of the platform it is built for, beside the backend variants' own
// hooks: bodies in render/opengl/linux/ and, on macOS, in the Apple GL backend
// (render/opengl/macos/).
#pragma once

#include "render/opengl/GlEnums.h"

namespace Veyr {

class RenderTextureId;

namespace Details {

// The first line of every built-in shader: the GLSL version the platform's contexts accept.
const char* glslVersionLine();
// The target a render texture's GL texture binds to, by the id it is shared under.
GlTexType renderTextureTarget(const RenderTextureId& id);

} // namespace Details
} // namespace Veyr
