// The compiled stages of the built-in shaders: SPIR-V for Vulkan 1.0, generated at build time
// from shaders/*.vert and *.frag (cmake/Shaders.cmake). Word arrays, since Vulkan reads a module
// through a 4-byte-aligned pointer; each Size is the array's byte size, the code size Vulkan
// takes. The Text shader's stages are the Font ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veyr {

extern const uint32_t vlk_shaderChromaticAberrationVert[];
extern const size_t vlk_shaderChromaticAberrationVertSize;
extern const uint32_t vlk_shaderChromaticAberrationFrag[];
extern const size_t vlk_shaderChromaticAberrationFragSize;

extern const uint32_t vlk_shaderSkyboxVert[];
extern const size_t vlk_shaderSkyboxVertSize;
extern const uint32_t vlk_shaderSkyboxFrag[];
extern const size_t vlk_shaderSkyboxFragSize;

extern const uint32_t vlk_shaderPureTextureVert[];
extern const size_t vlk_shaderPureTextureVertSize;
extern const uint32_t vlk_shaderPureTextureFrag[];
extern const size_t vlk_shaderPureTextureFragSize;

extern const uint32_t vlk_shaderPureColorVert[];
extern const size_t vlk_shaderPureColorVertSize;
extern const uint32_t vlk_shaderPureColorFrag[];
extern const size_t vlk_shaderPureColorFragSize;

extern const uint32_t vlk_shaderColorTextureVert[];
extern const size_t vlk_shaderColorTextureVertSize;
extern const uint32_t vlk_shaderColorTextureFrag[];
extern const size_t vlk_shaderColorTextureFragSize;

extern const uint32_t vlk_shaderFontVert[];
extern const size_t vlk_shaderFontVertSize;
extern const uint32_t vlk_shaderFontFrag[];
extern const size_t vlk_shaderFontFragSize;

} // namespace Veyr
