// Writes the pictures of fuzz_image's seed corpus: PNGs through libpng's own writer, DDS and
// BMP files field by field.
#include "ImageSeeds.h"

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VeyrFuzz {

namespace {

// A seed libpng refuses is a bug of this generator; there is nothing to recover.
[[noreturn]] void pngError(png_structp, png_const_charp message)
{
    std::fprintf(stderr, "seed PNG: %s\n", message);
    // libpng requires an error callback that never returns; ending the process here is why png()
    // needs no setjmp recovery.
    std::abort();
}

// libpng's write callback: the I/O pointer is the string png() gave to png_set_write_fn, so that
// string must outlive every write.
void appendBytes(png_structp png, png_bytep data, size_t length)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// imageSeeds() fills this by position, so the field order matters. Zero entries means that no
// palette or transparency chunk is set.
struct PngSeed {
    uint32_t width;
    uint32_t height;
    int colorType;
    int bitDepth;
    bool interlaced = false;
    int paletteEntries = 0;
    int transparentEntries = 0;
};

std::string png(const PngSeed& seed)
{
    // Gray and palette pictures keep this single channel.
    int channels = 1;
    if (seed.colorType == PNG_COLOR_TYPE_RGB)
        channels = 3;
    else if (seed.colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        channels = 2;
    else if (seed.colorType == PNG_COLOR_TYPE_RGB_ALPHA)
        channels = 4;
    // Rounds up to whole bytes: 4 palette pixels of 4 bits give (16 + 7) / 8 = 2 bytes a row.
    const size_t rowBytes = (static_cast<size_t>(seed.width) * channels * seed.bitDepth + 7) / 8;
    std::string pixels(rowBytes * seed.height, '\0');
    // With a palette, the remainder keeps every index in range: 5 entries give bytes 0 to 4. At 4
    // bits a byte holds two pixels, so byte 3 means indices 0 and 3, both still valid.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<char>(seed.paletteEntries ? i % seed.paletteEntries : i * 37 + 11);

    std::string out;
    png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, nullptr);
    png_infop info = png_create_info_struct(write);
    png_set_write_fn(write, &out, appendBytes, nullptr);
    png_set_IHDR(write, info, seed.width, seed.height, seed.bitDepth, seed.colorType,
                 seed.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    uint8_t alpha[256];
    for (int i = 0; i < 256; ++i) {
        palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7)};
        // The product is cut to a byte, but the first three entries stay 0, 40 and 80.
        alpha[i] = static_cast<uint8_t>(i * 40);
    }
    // Palette and transparency must be set before png_write_info, which writes their chunks.
    if (seed.paletteEntries)
        png_set_PLTE(write, info, palette, seed.paletteEntries);
    if (seed.transparentEntries)
        png_set_tRNS(write, info, alpha, seed.transparentEntries, nullptr);
    png_write_info(write, info);
    // Adam7 gives seven passes, no interlacing one. Each pass is handed every full row, and libpng
    // picks out the pixels that belong to it.
    for (int pass = png_set_interlace_handling(write); pass > 0; --pass)
        for (uint32_t row = 0; row < seed.height; ++row)
            png_write_row(write, reinterpret_cast<png_const_bytep>(pixels.data() + row * rowBytes));
    png_write_end(write, nullptr);
    png_destroy_write_struct(&write, &info);
    return out;
}

// Overwrites four bytes in place, lowest first whatever the host's byte order; the string must
// already reach offset + 4.
void put32(std::string& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

std::string patterned(size_t length, int step)
{
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(i * step);
    return out;
}

// DXT1, with the given levels (0: no level count) and data bytes.
std::string dds(uint32_t width, uint32_t height, uint32_t levels, bool cube, size_t dataBytes,
                uint32_t headerSize = 124)
{
    // Four magic bytes and a 124-byte header. The headerSize argument changes only the field at
    // offset 4, never the length of what is written.
    std::string bytes(128, '\0');
    std::memcpy(&bytes[0], "DDS ", 4);
    put32(bytes, 4, headerSize);
    put32(bytes, 8, 0x1 | 0x2 | 0x4 | 0x1000 | (levels ? 0x20000 : 0));
    put32(bytes, 12, height);
    put32(bytes, 16, width);
    put32(bytes, 28, levels);
    put32(bytes, 76, 32);
    put32(bytes, 80, 0x4);
    std::memcpy(&bytes[84], "DXT1", 4);
    put32(bytes, 108, 0x1000);
    put32(bytes, 112, cube ? 0x200 | 0xFC00 : 0);
    return bytes + patterned(dataBytes, 13);
}

std::string bmp(int32_t width, int32_t height, uint16_t bits)
{
    std::string bytes(54, '\0');
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(bytes, 10, 54);
    put32(bytes, 14, 40);
    put32(bytes, 18, static_cast<uint32_t>(width));
    // The cast keeps the two's complement bits: -2 is stored as 0xFFFFFFFE, which a BMP reader
    // takes as two rows stored top-down.
    put32(bytes, 22, static_cast<uint32_t>(height));
    bytes[26] = 1;
    bytes[28] = static_cast<char>(bits);
    // The sign is dropped for the size: 2 by -2 at 32 bits gives 2 * 4 * 2 = 16 bytes.
    const size_t pixels = static_cast<size_t>(width) * (bits / 8) * static_cast<size_t>(height < 0 ? -height : height);
    return bytes + patterned(pixels, 7);
}

// The target's parameters: the row-order byte, then the rectangle (a control byte and four
// 64-bit numbers).
std::string parameters(uint8_t rowOrder, uint8_t control, uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    // Two bytes, then 4 * 8 bytes lowest first, make the 34 the target expects.
    std::string out{static_cast<char>(rowOrder), static_cast<char>(control)};
    for (uint64_t v : {a, b, c, d})
        for (int i = 0; i < 8; ++i)
            out += static_cast<char>(v >> (8 * i));
    return out;
}

} // namespace

std::vector<std::string> imageSeeds()
{
    const std::string inside = parameters(1, 0, 1, 1, 2, 1);
    // The first number is the largest 64-bit value, so adding the third, 2, wraps round to 1.
    const std::string wrapping = parameters(0, 0x1, ~0ull, 0, 2, 1);
    // DXT1 stores each 4 by 4 block in 8 bytes, and smaller levels still take a whole block. So 8
    // by 8 with four levels needs 32 + 8 + 8 + 8, and each cube face of 4 by 4 with three levels
    // needs 24.
    return {
        png({3, 2, PNG_COLOR_TYPE_GRAY, 8}) + inside,
        png({3, 2, PNG_COLOR_TYPE_GRAY, 16}) + inside,
        png({2, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8}) + inside,
        png({2, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 16}) + inside,
        png({5, 3, PNG_COLOR_TYPE_RGB, 8}) + inside,
        png({5, 3, PNG_COLOR_TYPE_RGB, 8, true}) + wrapping,
        png({3, 3, PNG_COLOR_TYPE_RGB, 16}) + inside,
        png({4, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8}) + inside,
        png({2, 2, PNG_COLOR_TYPE_RGB_ALPHA, 16}) + wrapping,
        png({4, 4, PNG_COLOR_TYPE_PALETTE, 8, false, 5}) + inside,
        png({4, 4, PNG_COLOR_TYPE_PALETTE, 8, false, 5, 3}) + inside,
        png({4, 4, PNG_COLOR_TYPE_PALETTE, 4, false, 5}) + inside,
        dds(8, 8, 4, false, 32 + 8 + 8 + 8) + inside,
        dds(4, 4, 3, true, 6 * 24) + inside,
        dds(16, 4, 0, false, 32, 0) + inside,
        bmp(3, -2, 24) + inside,
        bmp(3, 2, 24) + parameters(0, 0, 0, 0, 3, 2),
        bmp(2, -2, 32) + inside,
        bmp(2, 2, 32) + wrapping,
    };
}

} // namespace VeyrFuzz
