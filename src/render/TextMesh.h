// Text as geometry: the glyphs of a text rasterised with FreeType, packed into one
// single-channel atlas, and one textured quad per character.
#pragma once

#include "render/MeshTypes.h"
#include "render/image/Image.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <string>

namespace Veyr {

// One rasterised glyph. FreeType's 26.6 pixel metrics are scaled so that one em of pixelSize
// pixels becomes one line height; the quad uses those metrics, the atlas the bitmap's size.
struct GlyphInfo {
    // Copies the bitmap row by row by its pitch. Throws "invalid image bytesize" when the
    // glyph image's plane does not hold exactly rows × width bytes.
    GlyphInfo(char32_t codePoint, const FT_Bitmap& bitmap, const FT_Glyph_Metrics& metrics, float lineHeight,
              int pixelSize);

    char32_t code;
    Image image;                 // Gray8, the bitmap's size
    glm::vec4 texRect{0.f};      // uMin, vMin, uMax, vMax in the atlas, set when the atlas is built
    float advance;
    float bearingX;
    float bottom;                // the glyph's lower edge above the baseline
    float width;
    float height;
};

// What a text becomes before any backend sees it.
struct TextGeometry {
    Image atlas;
    MeshData mesh;
};

// The geometry of a text in the first font of the registry's list that has every character,
// centred horizontally on the origin with the first baseline half a line height below it.
// Takes the registry's lock for the whole call. Throws "No suitable font found" when no font
// can draw it, "invalid pixel size: " + size below 1 before any font is opened; failures of
// single fonts are logged at Warning and the next font tried.
TextGeometry layoutText(const std::u32string& text, int pixelSize, float lineHeight, glm::vec3 color);

} // namespace Veyr
