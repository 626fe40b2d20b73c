// The OpenGL core's platform answers on Linux: GLSL 1.30, and plain 2D textures shared through
// their memory.
#include "render/opengl/GlPlatform.h"

namespace Veyr {
namespace Details {

const char* glslVersionLine() { return "#version 130\n"; }

GlTexType renderTextureTarget(const RenderTextureId&) { return GlTexType::Tex2D; }

} // namespace Details
} // namespace Veyr
