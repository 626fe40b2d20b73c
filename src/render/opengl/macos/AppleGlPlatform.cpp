// The OpenGL core's platform answers on macOS: the system's contexts are 3.2 core profiles,
// textures are shared as system surfaces, and no texture memory is ever imported.
#include "render/RenderTextureId.h"
#include "render/opengl/GlPlatform.h"
#include "render/opengl/GlResource.h"

namespace Veyr {
namespace Details {

// A 3.2 core profile rejects GLSL 1.30.
const char* glslVersionLine() { return "#version 150\n"; }

// A texture bound to a system surface exists only as a rectangle texture there.
GlTexType renderTextureTarget(const RenderTextureId& id) { return id.isValid() ? GlTexType::Rectangle : GlTexType::Tex2D; }

// No memory is imported there (textures share system surfaces instead), so no texture holds any.
void deleteGlMemoryObject(GlContext&, Backend_OGL::MemoryReleases&, GLuint) {}

} // namespace Details
} // namespace Veyr
