// PNG files written at run time by libpng's own writer, for the reader's tests: any colour type
// and depth, a palette, a transparency chunk, interlacing and text chunks.
#pragma once

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace VeyrTest {

struct PngPicture {
    uint32_t width = 1;
    uint32_t height = 1;
    int colorType = PNG_COLOR_TYPE_RGB;
    int bitDepth = 8;
    // Rows exactly as the file stores them: samples of 16 bits big-endian, samples under 8 bits
    // packed from the high bits, each row rowBytes() long.
    std::vector<uint8_t> rows;
    std::vector<png_color> palette;
    std::vector<uint8_t> paletteAlpha;     // a transparency chunk of a palette picture
    bool transparentColour = false;        // a transparency chunk of a grey or RGB picture
    bool interlaced = false;
    int compressionLevel = 6;
    std::vector<std::pair<std::string, std::string>> texts; // written before the image data

    uint32_t channels() const
    {
        switch (colorType) {
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
        }
    }
    size_t rowBytes() const { return (static_cast<size_t>(width) * channels() * bitDepth + 7) / 8; }
};

namespace Details {

// A fixture that libpng refuses is a broken test; there is nothing to recover.
[[noreturn]] inline void pngFixtureError(png_structp, png_const_charp message)
{
    std::fprintf(stderr, "PNG fixture: %s\n", message);
    std::abort();
}

inline void appendPngBytes(png_structp png, png_bytep data, size_t length)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

} // namespace Details

inline std::string writePng(const PngPicture& picture)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Details::pngFixtureError, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, Details::appendPngBytes, nullptr);
    png_set_compression_level(png, picture.compressionLevel);
    png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth, picture.colorType,
                 picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!picture.palette.empty())
        png_set_PLTE(png, info, picture.palette.data(), static_cast<int>(picture.palette.size()));
    if (!picture.paletteAlpha.empty())
        png_set_tRNS(png, info, picture.paletteAlpha.data(), static_cast<int>(picture.paletteAlpha.size()), nullptr);
    if (picture.transparentColour) {
        png_color_16 colour{};
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    std::vector<png_text> texts;
    for (const auto& text : picture.texts) {
        png_text t{};
        t.compression = PNG_TEXT_COMPRESSION_NONE;
        t.key = const_cast<char*>(text.first.c_str());
        t.text = const_cast<char*>(text.second.c_str());
        texts.push_back(t);
    }
    if (!texts.empty())
        png_set_text(png, info, texts.data(), static_cast<int>(texts.size()));
    png_write_info(png, info);
    std::vector<png_bytep> rows(picture.height);
    for (uint32_t row = 0; row < picture.height; ++row)
        rows[row] = const_cast<png_bytep>(picture.rows.data() + row * picture.rowBytes());
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace VeyrTest
