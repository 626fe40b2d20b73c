// The glm types the exported layouts hold, as the library lays them out: a program compiled with a
// glm configuration that changes them stops here instead of reading a Transform at wrong offsets.
// Every header of ours that uses glm includes this one before any glm header.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cstddef>

// The library is compiled with glm's defaults: packed float and int components, aligned as their
// scalars. GLM_FORCE_DEFAULT_ALIGNED_GENTYPES with SIMD enabled (GLM_FORCE_INTRINSICS, or an
// explicit GLM_FORCE_SSE2, GLM_FORCE_AVX...) aligns them to 8 or 16 bytes and grows glm::vec3 to 16.
#define VEYR_GLM_LAYOUT_MESSAGE(type)                                                                  \
    type " is laid out unlike in libVeyrClient: build without GLM_FORCE_DEFAULT_ALIGNED_GENTYPES, as " \
         "the library is"
static_assert(sizeof(glm::vec2) == 8 && alignof(glm::vec2) == 4, VEYR_GLM_LAYOUT_MESSAGE("glm::vec2"));
static_assert(sizeof(glm::ivec2) == 8 && alignof(glm::ivec2) == 4, VEYR_GLM_LAYOUT_MESSAGE("glm::ivec2"));
static_assert(sizeof(glm::vec3) == 12 && alignof(glm::vec3) == 4, VEYR_GLM_LAYOUT_MESSAGE("glm::vec3"));
static_assert(sizeof(glm::vec4) == 16 && alignof(glm::vec4) == 4, VEYR_GLM_LAYOUT_MESSAGE("glm::vec4"));
static_assert(sizeof(glm::mat4) == 64 && alignof(glm::mat4) == 4, VEYR_GLM_LAYOUT_MESSAGE("glm::mat4"));
static_assert(sizeof(glm::quat) == 16 && alignof(glm::quat) == 4, VEYR_GLM_LAYOUT_MESSAGE("glm::quat"));
#undef VEYR_GLM_LAYOUT_MESSAGE
// Same size, other order: GLM_FORCE_QUAT_DATA_WXYZ stores w first.
static_assert(offsetof(glm::quat, x) == 0 && offsetof(glm::quat, w) == 12,
              "glm::quat stores w first, libVeyrClient stores x, y, z, w: build without GLM_FORCE_QUAT_DATA_WXYZ, as the library is");
