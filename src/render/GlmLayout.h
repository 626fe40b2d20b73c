// The glm types the exported interfaces hold and pass, as the library lays them out and passes
// them: a program compiled with a glm configuration that changes either stops here instead of
// reading a Transform at wrong offsets or handing over a glm::ivec2 where the library expects it
// in registers. Every header of ours that uses glm includes this one before any glm header.
#pragma once

#include "common/CxxStandard.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cstddef>
#include <type_traits>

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
// Same layout, other passing: a glm type that is trivially copyable is passed and returned in
// registers, one that is not through a hidden pointer, and a call across the library then reads
// garbage. GLM_FORCE_CTOR_INIT (or GLM_FORCE_CXX98) gives the types copy constructors of their own
// in place of the defaulted ones.
#define VEYR_GLM_PASSING_MESSAGE(type)                                                                    \
    type " is passed unlike in libVeyrClient (not trivially copyable or not of standard layout): build " \
         "without GLM_FORCE_CTOR_INIT or GLM_FORCE_CXX98, as the library is"
#define VEYR_GLM_PASSED_AS_IN_LIBRARY(type) (std::is_trivially_copyable_v<type> && std::is_standard_layout_v<type>)
static_assert(VEYR_GLM_PASSED_AS_IN_LIBRARY(glm::vec2), VEYR_GLM_PASSING_MESSAGE("glm::vec2"));
static_assert(VEYR_GLM_PASSED_AS_IN_LIBRARY(glm::ivec2), VEYR_GLM_PASSING_MESSAGE("glm::ivec2"));
static_assert(VEYR_GLM_PASSED_AS_IN_LIBRARY(glm::vec3), VEYR_GLM_PASSING_MESSAGE("glm::vec3"));
static_assert(VEYR_GLM_PASSED_AS_IN_LIBRARY(glm::vec4), VEYR_GLM_PASSING_MESSAGE("glm::vec4"));
static_assert(VEYR_GLM_PASSED_AS_IN_LIBRARY(glm::mat4), VEYR_GLM_PASSING_MESSAGE("glm::mat4"));
static_assert(VEYR_GLM_PASSED_AS_IN_LIBRARY(glm::quat), VEYR_GLM_PASSING_MESSAGE("glm::quat"));
#undef VEYR_GLM_PASSED_AS_IN_LIBRARY
#undef VEYR_GLM_PASSING_MESSAGE
