// FreeType's own rendering of single glyphs, the reference the text tests compare against, and
// the system fonts they draw with (a missing one fails the test).
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace VeyrTest {

inline const std::string kFreeSansBold = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";
inline const std::string kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

inline void requireFont(const std::string& path)
{
    ASSERT_EQ(::access(path.c_str(), R_OK), 0) << path << " is missing: install fonts-freefont-ttf and fonts-dejavu-core";
}

struct ReferenceGlyph {
    uint32_t width = 0;
    uint32_t rows = 0;
    std::vector<uint8_t> pixels; // rows × width, top row first
    FT_Glyph_Metrics metrics{};
};

// A library and face of its own, independent of the registry under test.
class ReferenceFont {
public:
    ReferenceFont(const std::string& path, int pixelSize)
    {
        EXPECT_EQ(FT_Init_FreeType(&library_), 0);
        EXPECT_EQ(FT_New_Face(library_, path.c_str(), 0, &face_), 0) << path;
        EXPECT_EQ(FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixelSize)), 0);
    }
    ~ReferenceFont()
    {
        if (face_)
            FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }
    ReferenceFont(const ReferenceFont&) = delete;
    ReferenceFont& operator=(const ReferenceFont&) = delete;

    bool has(char32_t code) const { return face_ && FT_Get_Char_Index(face_, code) != 0; }

    ReferenceGlyph glyph(char32_t code) const
    {
        ReferenceGlyph g;
        if (!face_)
            return g;
        EXPECT_EQ(FT_Load_Glyph(face_, FT_Get_Char_Index(face_, code), FT_LOAD_NO_BITMAP), 0);
        EXPECT_EQ(FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL), 0);
        const FT_Bitmap& bitmap = face_->glyph->bitmap;
        g.width = bitmap.width;
        g.rows = bitmap.rows;
        g.metrics = face_->glyph->metrics;
        for (uint32_t r = 0; r < bitmap.rows; ++r)
            for (uint32_t c = 0; c < bitmap.width; ++c)
                g.pixels.push_back(bitmap.buffer[static_cast<ptrdiff_t>(r) * bitmap.pitch + c]);
        return g;
    }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

// A 26.6 metric in mesh units, computed as the text mesh computes it.
inline float meshUnits(FT_Pos metric, float lineHeight, int pixelSize)
{
    return (static_cast<float>(metric) * lineHeight) * 0.015625f / static_cast<float>(pixelSize);
}

} // namespace VeyrTest
