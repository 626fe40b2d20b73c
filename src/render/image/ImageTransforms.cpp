// Image's transformations: byte-order conversion between the colour formats, relabelling,
// rectangles copied or shared, and flipping rows.
#include "render/image/Image.h"

#include "common/Errors.h"
#include "common/ThrowStream.h"
#include "render/image/SizeArithmetic.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Veyr {

using Details::checkedAdd;
using Details::checkedMul;
using Details::ThrowStream;

namespace {

// Converts a run of pixels. Plain loops over bytes that the compiler turns into vector
// shuffles; a whole compact plane is one run, so rows do not break them up.
using RunConverter = void (*)(const uint8_t* __restrict from, uint8_t* __restrict to, uint64_t pixels);

void swapRedBlue3(const uint8_t* __restrict from, uint8_t* __restrict to, uint64_t pixels)
{
    for (uint64_t i = 0; i < pixels; ++i) {
        to[3 * i] = from[3 * i + 2];
        to[3 * i + 1] = from[3 * i + 1];
        to[3 * i + 2] = from[3 * i];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Three-byte pixels widened to four with an opaque alpha, 16 pixels (48 bytes in, 64 out) a
// step, through SSSE3's byte shuffle: the compiler's code for the loops below, limited to the
// baseline instruction set, ran at a third of the speed of a plain copy of the result. Gives
// the number of pixels converted, a multiple of 16; the caller converts the rest.
[[gnu::target("ssse3")]] uint64_t widenSsse3(const uint8_t* from, uint8_t* to, uint64_t pixels, bool swapRedBlue)
{
    const __m128i order = swapRedBlue ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                                      : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const uint64_t whole = pixels / 16 * 16;
    for (uint64_t i = 0; i < whole; i += 16, from += 48, to += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
        // Each register gets the 12 bytes of four pixels at its start.
        const __m128i quads[4] = {a, _mm_alignr_epi8(b, a, 12), _mm_alignr_epi8(c, b, 8), _mm_srli_si128(c, 4)};
        for (int q = 0; q < 4; ++q)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * q),
                             _mm_or_si128(_mm_shuffle_epi8(quads[q], order), alpha));
    }
    return whole;
}

bool hasSsse3()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}

// The leading pixels converted by widenSsse3, none without SSSE3.
uint64_t widenFast(const uint8_t* from, uint8_t* to, uint64_t pixels, bool swapRedBlue)
{
    if (pixels < 16 || !hasSsse3())
        return 0;
    return widenSsse3(from, to, pixels, swapRedBlue);
}
#else
uint64_t widenFast(const uint8_t*, uint8_t*, uint64_t, bool)
{
    return 0;
}
#endif

void addOpaqueAlpha(const uint8_t* __restrict from, uint8_t* __restrict to, uint64_t pixels)
{
    for (uint64_t i = widenFast(from, to, pixels, false); i < pixels; ++i) {
        to[4 * i] = from[3 * i];
        to[4 * i + 1] = from[3 * i + 1];
        to[4 * i + 2] = from[3 * i + 2];
        to[4 * i + 3] = 255;
    }
}

void swapRedBlueAddOpaqueAlpha(const uint8_t* __restrict from, uint8_t* __restrict to, uint64_t pixels)
{
    for (uint64_t i = widenFast(from, to, pixels, true); i < pixels; ++i) {
        to[4 * i] = from[3 * i + 2];
        to[4 * i + 1] = from[3 * i + 1];
        to[4 * i + 2] = from[3 * i];
        to[4 * i + 3] = 255;
    }
}

#if defined(__SSE2__)
// Red and blue of four-byte pixels exchanged four pixels a step with SSE2's shifts and masks,
// which every x86-64 processor has: the compiler's code for the byte loop below ran at under a
// third of the speed of a plain copy of the result. In each little-endian 32-bit lane byte 0
// moves up to byte 2 and byte 2 down to byte 0; green and alpha stay. Gives the number of
// pixels converted, a multiple of 4; the caller converts the rest.
uint64_t swapRedBlue4Fast(const uint8_t* from, uint8_t* to, uint64_t pixels)
{
    const __m128i greenAlpha = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    const uint64_t whole = pixels / 4 * 4;
    for (uint64_t i = 0; i < whole; i += 4, from += 16, to += 16) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i red = _mm_slli_epi32(_mm_and_si128(p, lowByte), 16);
        const __m128i blue = _mm_and_si128(_mm_srli_epi32(p, 16), lowByte);
        const __m128i swapped = _mm_or_si128(_mm_and_si128(p, greenAlpha), _mm_or_si128(red, blue));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), swapped);
    }
    return whole;
}
#else
uint64_t swapRedBlue4Fast(const uint8_t*, uint8_t*, uint64_t)
{
    return 0;
}
#endif

void swapRedBlue4(const uint8_t* __restrict from, uint8_t* __restrict to, uint64_t pixels)
{
    for (uint64_t i = swapRedBlue4Fast(from, to, pixels); i < pixels; ++i) {
        to[4 * i] = from[4 * i + 2];
        to[4 * i + 1] = from[4 * i + 1];
        to[4 * i + 2] = from[4 * i];
        to[4 * i + 3] = from[4 * i + 3];
    }
}

// The only conversions there are: byte orders and an opaque alpha. Nothing converts to or from
// grey or DXT1, and nothing drops alpha.
RunConverter converterFor(ImageFormat from, ImageFormat to)
{
    using F = ImageFormat;
    if ((from == F::RGB24 && to == F::BGR24) || (from == F::BGR24 && to == F::RGB24))
        return swapRedBlue3;
    if ((from == F::RGB24 && to == F::RGBA32) || (from == F::BGR24 && to == F::BGRA32))
        return addOpaqueAlpha;
    if ((from == F::RGB24 && to == F::BGRA32) || (from == F::BGR24 && to == F::RGBA32))
        return swapRedBlueAddOpaqueAlpha;
    if ((from == F::RGBA32 && to == F::BGRA32) || (from == F::BGRA32 && to == F::RGBA32))
        return swapRedBlue4;
    return nullptr;
}

// The first byte of a rectangle in its plane.
uint64_t rectangleStart(ImageSize offset, uint64_t rowStride, uint32_t bitsPerPixel)
{
    return checkedAdd(checkedMul(offset.height, rowStride), checkedMul(offset.width, bitsPerPixel) / 8);
}

} // namespace

Image Image::convertToFormat(ImageFormat target) const
{
    try {
        if (!planes_)
            ThrowStream("Image is invalid");
        if (target == format_)
            return Image(*this);
        RunConverter convert = converterFor(format_, target);
        if (!convert)
            ThrowStream("Unsupported conversion");
        Image out;
        out.allocate(target, size_, numLayers_, numMipmaps_);
        for (uint64_t mip = 0; mip < numMipmaps_; ++mip) {
            const uint64_t width = getSize(mip).width;
            const uint64_t rows = rowCount(mip);
            const uint64_t fromStride = bytesPerRow(mip);
            const uint64_t toStride = out.bytesPerRow(mip);
            if (width == 0 || rows == 0)
                continue;
            const bool oneRun = fromStride == bytesUsedPerRow(mip);
            for (uint64_t layer = 0; layer < numLayers_; ++layer) {
                const uint8_t* from = getData(layer, mip);
                uint8_t* to = out.getData(layer, mip);
                if (oneRun) {
                    convert(from, to, checkedMul(width, rows));
                    continue;
                }
                for (uint64_t row = 0; row < rows; ++row)
                    convert(from + row * fromStride, to + row * toStride, width);
            }
        }
        return out;
    } catch (...) {
        ThrowStream("Unable to convert image(") << format_ << ") to format " << target << ": "
                                                << CurrentExceptionMessage();
    }
}

void Image::reinterpretToFormat(ImageFormat target)
{
    const uint32_t fromBits = bitsPerPixel(format_);
    const uint32_t toBits = bitsPerPixel(target);
    if (fromBits != toBits)
        ThrowStream("Cannot reinterpret ") << format_ << " to " << target;
    format_ = target;
}

// The rectangle must lie inside the picture; written so that no sum can wrap past the edge.
void Image::checkRectangle(ImageSize offset, ImageSize size) const
{
    if (!planes_)
        ThrowStream("invalid texture");
    if (format_ == ImageFormat::DXT1)
        ThrowStream("compressed textures not supported");
    bitsPerPixel(format_);
    if (numMipmaps_ > 1)
        ThrowStream("mipmaps not supported");
    if (size.height > size_.height || offset.height > size_.height - size.height)
        ThrowStream("invalid y size");
    if (size.width > size_.width || offset.width > size_.width - size.width)
        ThrowStream("invalid x size");
}

void Image::subImageWithCopy(ImageSize offset, ImageSize size, Image& output) const
{
    if (&output == this)
        ThrowStream("output image is this");
    checkRectangle(offset, size);
    output.allocate(format_, size, numLayers_, 1);
    const uint64_t fromStride = bytesPerRow(0);
    const uint64_t start = rectangleStart(offset, fromStride, bitsPerPixel(format_));
    const uint64_t rowBytes = output.bytesUsedPerRow(0);
    const uint64_t toStride = output.bytesPerRow(0);
    for (uint64_t layer = 0; layer < numLayers_; ++layer)
        copyRows(output.getData(layer, 0), toStride, getData(layer, 0) + start, fromStride, rowBytes, size.height);
}

Image Image::subImageWithCopy(ImageSize offset, ImageSize size) const
{
    Image output;
    subImageWithCopy(offset, size, output);
    return output;
}

Image Image::subImageNoCopy(ImageSize offset, ImageSize size)
{
    try {
        checkRectangle(offset, size);
        const uint64_t rowStride = stride_ != 0 ? stride_ : bytesUsedPerRow(0);
        const uint64_t start = rectangleStart(offset, rowStride, bitsPerPixel(format_));
        return Image(format_, size, planes_[0] + start, rowStride);
    } catch (...) {
        ThrowStream("subImageNoCopy(") << offset << ", " << size << ") failed: " << CurrentExceptionMessage();
    }
}

void Image::flip()
{
    if (format_ == ImageFormat::DXT1)
        return;
    bitsPerPixel(format_);
    std::vector<uint8_t> row(bytesUsedPerRow(0));
    for (uint64_t mip = 0; mip < numMipmaps_; ++mip) {
        const uint64_t rows = rowCount(mip);
        const uint64_t used = bytesUsedPerRow(mip);
        const uint64_t stride = bytesPerRow(mip);
        if (used == 0 || rows < 2)
            continue;
        for (uint64_t layer = 0; layer < numLayers_; ++layer) {
            uint8_t* plane = getData(layer, mip);
            for (uint64_t top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
                uint8_t* a = plane + top * stride;
                uint8_t* b = plane + bottom * stride;
                std::memcpy(row.data(), a, used);
                std::memcpy(a, b, used);
                std::memcpy(b, row.data(), used);
            }
        }
    }
}

} // namespace Veyr
