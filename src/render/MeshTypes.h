// The geometry that travels from the mesh generators to a backend: the vertex every backend's
// vertex input describes, vertex and index lists, rectangles and per-eye pairs.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/Stereo.h"
#include "common/TextBuilder.h"
#include "render/GlmLayout.h"

#include <VeyrClient.h>

#include <glm/glm.hpp>

#include <cstddef>
#include <type_traits>
#include <vector>

namespace Veyr {

// Copied into vertex buffers as it is: backends describe their vertex inputs ("pos", "tex",
// "vColor") with these offsets. The distortion mesh carries the red channel's texture
// coordinate in tex, the green and blue channels' in color, and a brightness in pos.w.
struct VEYR_EXPORT Vertex {
    glm::vec4 pos{0.f, 0.f, 0.f, 1.f};
    glm::vec2 tex{0.f, 0.f};
    glm::vec4 color{1.f, 1.f, 1.f, 1.f};
};
static_assert(sizeof(Vertex) == 40, "backends read 40 bytes per vertex");
static_assert(offsetof(Vertex, pos) == 0 && offsetof(Vertex, tex) == 16 && offsetof(Vertex, color) == 24,
              "vertex input offsets");
static_assert(std::is_trivially_copyable<Vertex>::value, "vertex lists are copied as bytes");

// Three indices per triangle, counted from the first vertex of the list.
struct VEYR_EXPORT MeshData {
    std::vector<Vertex> vertices;
    std::vector<int> indices;
};

// Two opposite corners: a position rectangle is lower-left (x0, y0) and upper-right (x1, y1)
// with y up; a texture rectangle is a pair of corners, the whole texture (0, 0, 1, 1).
template <class T>
struct Rect {
    T x0{};
    T y0{};
    T x1{};
    T y1{};
};

// "Rect(0, 0, 1280, 1440)"; floats with six decimals, "Rect(0.000000, 0.000000, 1.000000, 1.000000)".
VEYR_EXPORT void append(Details::TextBuilder& b, const Rect<int>& rect);
VEYR_EXPORT void append(Details::TextBuilder& b, const Rect<float>& rect);

} // namespace Veyr
