// The GLSL texts of the built-in shaders, embedded at build time from render/opengl/shaders:
// bytes without a terminating NUL and without a version line, each with its byte count.
#pragma once

#include <string>

namespace Veyr {

#define VEYR_GLSL_TEXT(name)                                                                       \
    extern const unsigned char name[];                                                             \
    extern const unsigned int name##_len;
VEYR_GLSL_TEXT(ChromaticAberration_vert_glsl)
VEYR_GLSL_TEXT(ChromaticAberration_frag_glsl)
VEYR_GLSL_TEXT(Skybox_vert_glsl)
VEYR_GLSL_TEXT(Skybox_frag_glsl)
VEYR_GLSL_TEXT(PureTexture_vert_glsl)
VEYR_GLSL_TEXT(PureTexture_frag_glsl)
VEYR_GLSL_TEXT(PureColor_vert_glsl)
VEYR_GLSL_TEXT(PureColor_frag_glsl)
VEYR_GLSL_TEXT(ColorTexture_vert_glsl)
VEYR_GLSL_TEXT(ColorTexture_frag_glsl)
VEYR_GLSL_TEXT(Font_vert_glsl)
VEYR_GLSL_TEXT(Font_frag_glsl)
#undef VEYR_GLSL_TEXT

inline std::string glslText(const unsigned char* bytes, unsigned int length)
{
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

} // namespace Veyr
