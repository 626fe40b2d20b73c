// Two-pixel pictures in every uncompressed format a texture takes, as images in memory and as
// BMP files, with the RGBA bytes each must show once loaded: the colour-order checks of every
// backend's texture load.
#pragma once

#include "render/image/Image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace VeyrTest {

struct TextureColourCase {
    std::string name;
    Veyr::Image image;          // empty when the case is a file
    std::vector<uint8_t> file;  // the encoded bytes otherwise
    std::vector<uint8_t> rgba;  // expected, pixel by pixel, left to right
};

// A BMP header in front of `pixels` (one row of blue-first pixels, `bits` per pixel).
inline std::vector<uint8_t> bmpFileOfOneRow(uint32_t width, uint16_t bits, const std::vector<uint8_t>& pixels)
{
    std::vector<uint8_t> out(54 + pixels.size(), 0);
    auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = uint8_t(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    le32(2, uint32_t(54 + pixels.size()));
    le32(10, 54);
    le32(14, 40);
    le32(18, width);
    le32(22, 1);
    out[26] = 1;
    out[28] = uint8_t(bits);
    le32(34, uint32_t(pixels.size()));
    std::copy(pixels.begin(), pixels.end(), out.begin() + 54);
    return out;
}

// Pixel 0 is (R 30, G 20, B 10, A 200), pixel 1 (R 90, G 60, B 40, A 250): every channel differs
// from every other, so a swap of any two shows.
inline std::vector<TextureColourCase> textureColourCases()
{
    using Veyr::ImageFormat;
    auto image = [](ImageFormat format, const std::vector<uint8_t>& bytes) {
        Veyr::Image out;
        out.allocate(format, {2, 1}, 1, 1);
        std::memcpy(out.getData(0, 0), bytes.data(), bytes.size());
        return out;
    };
    std::vector<TextureColourCase> cases;
    cases.push_back({"Gray8", image(ImageFormat::Gray8, {30, 90}), {}, {30, 0, 0, 255, 90, 0, 0, 255}});
    cases.push_back({"RGB24", image(ImageFormat::RGB24, {30, 20, 10, 90, 60, 40}), {},
                     {30, 20, 10, 255, 90, 60, 40, 255}});
    cases.push_back({"BGR24", image(ImageFormat::BGR24, {10, 20, 30, 40, 60, 90}), {},
                     {30, 20, 10, 255, 90, 60, 40, 255}});
    cases.push_back({"RGBA32", image(ImageFormat::RGBA32, {30, 20, 10, 200, 90, 60, 40, 250}), {},
                     {30, 20, 10, 200, 90, 60, 40, 250}});
    cases.push_back({"BGRA32", image(ImageFormat::BGRA32, {10, 20, 30, 200, 40, 60, 90, 250}), {},
                     {30, 20, 10, 200, 90, 60, 40, 250}});
    // Rows of a 24-bit file are packed here (the reader takes them so); two pixels fill 6 bytes.
    cases.push_back({"24-bit BMP file", {}, bmpFileOfOneRow(2, 24, {10, 20, 30, 40, 60, 90}),
                     {30, 20, 10, 255, 90, 60, 40, 255}});
    cases.push_back({"32-bit BMP file", {}, bmpFileOfOneRow(2, 32, {10, 20, 30, 200, 40, 60, 90, 250}),
                     {30, 20, 10, 200, 90, 60, 40, 250}});
    return cases;
}

} // namespace VeyrTest
