// BMP pictures: the reader of uncompressed 24- and 32-bit files and the writer of 24-bit files.
// Rows are packed (width x bytes per pixel, not padded to 4 bytes) both ways, so every file the
// writer makes reads back unchanged.
#include "render/image/Image.h"

#include "common/Config.h"
#include "common/Paths.h"
#include "common/ThrowStream.h"
#include "render/image/LittleEndian.h"
#include "render/image/SizeArithmetic.h"

#include <cstring>
#include <limits>

namespace Veyr {

using Details::checkedAdd;
using Details::checkedMul;
using Details::readLE16;
using Details::readLE32;
using Details::readLE32Signed;
using Details::ThrowStream;
using Details::writeLE16;
using Details::writeLE32;

namespace {

constexpr uint64_t kHeaderBytes = 54;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kPixelsPerMetre = 2835; // 72 dots per inch

// Offsets from the first byte of the file.
constexpr uint64_t kFileSizeAt = 2, kPixelOffsetAt = 10, kInfoSizeAt = 14, kWidthAt = 18, kHeightAt = 22,
                   kPlanesAt = 26, kBitsAt = 28, kCompressionAt = 30, kImageSizeAt = 34, kXResolutionAt = 38,
                   kYResolutionAt = 42;

} // namespace

void Image::loadBmp(MemBuf<const uint8_t> data)
{
    const uint8_t* p = data.data();
    const uint64_t length = data.size();
    if (length < kHeaderBytes)
        ThrowStream("Bitmap is too small for header: ") << length;
    const uint16_t planes = readLE16(p + kPlanesAt);
    if (planes != 1)
        ThrowStream("Invalid number of planes: ") << planes;
    const uint32_t compression = readLE32(p + kCompressionAt);
    if (compression != 0)
        ThrowStream("Only uncompressed bitmaps are supported currently: ") << compression;
    const int32_t width = readLE32Signed(p + kWidthAt);
    const int32_t height = readLE32Signed(p + kHeightAt);
    if (height == 0 || width < 0)
        ThrowStream("Invalid image size ") << width << ' ' << height;
    const uint16_t bits = readLE16(p + kBitsAt);
    if (bits != 24 && bits != 32)
        ThrowStream("Only 32 or 24 bit RGB bitmaps are supported currently: ") << bits;

    // In 64 bits: |height| of -2^31 does not fit 32, and neither does a product of header
    // fields. Both length checks come before the allocation, so the header cannot ask for
    // more memory than the file holds.
    const uint64_t rows =
        height < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(height)) : static_cast<uint64_t>(height);
    const uint64_t rowBytes = checkedMul(static_cast<uint64_t>(width), bits / 8);
    const uint64_t pixelBytes = checkedMul(rowBytes, rows);
    const uint32_t imageSize = readLE32(p + kImageSizeAt);
    if (imageSize != 0 && imageSize != pixelBytes)
        ThrowStream("Unexpected bitmap size: ") << pixelBytes << ", " << imageSize;
    const uint64_t pixelOffset = readLE32(p + kPixelOffsetAt);
    if (checkedAdd(pixelOffset, pixelBytes) > length)
        ThrowStream("Image length is too small");

    allocate(bits == 24 ? ImageFormat::BGR24 : ImageFormat::BGRA32, {static_cast<uint64_t>(width), rows}, 1, 1);
    const uint8_t* from = p + pixelOffset;
    uint8_t* plane = getData(0, 0);
    if (height < 0) {
        copyRows(plane, rowBytes, from, rowBytes, rowBytes, rows);
        return;
    }
    // Bottom-up: the first stored row is the last image row.
    if (rowBytes == 0)
        return;
    for (uint64_t row = 0; row < rows; ++row)
        std::memcpy(plane + (rows - 1 - row) * rowBytes, from + row * rowBytes, rowBytes);
}

// The header's fields are 32 bits wide: a picture they cannot describe is refused rather than
// written with wrapped numbers. A picture without columns has rows and is written.
uint64_t Image::bitmapBytes(ImageSize size)
{
    // Height 0 is no row order the reader takes, and no BMP describes a picture without rows.
    if (size.height == 0)
        ThrowStream("createBitmap failed because the image has no rows: ") << size;
    constexpr uint64_t kLargestSide = std::numeric_limits<int32_t>::max();
    const uint64_t total = checkedAdd(kHeaderBytes, checkedMul(size.height, checkedMul(3, size.width)));
    if (size.width > kLargestSide || size.height > kLargestSide || total > std::numeric_limits<uint32_t>::max())
        ThrowStream("size overflow: a bitmap cannot hold ") << size;
    return total;
}

// This image is BGR24.
void Image::writeBgrBitmap(MemBuf<uint8_t> out, bool topDown) const
{
    const uint64_t needed = bitmapBytes(size_);
    if (out.size() < needed)
        ThrowStream("createBitmap failed because memory buffer of size ") << out.size() << " is too small: " << needed;
    const uint64_t width = size_.width;
    const uint64_t height = size_.height;
    const uint64_t rowBytes = 3 * width;
    uint8_t* header = out.data();
    std::memset(header, 0, kHeaderBytes);
    header[0] = 'B';
    header[1] = 'M';
    writeLE32(header + kFileSizeAt, static_cast<uint32_t>(needed));
    writeLE32(header + kPixelOffsetAt, static_cast<uint32_t>(kHeaderBytes));
    writeLE32(header + kInfoSizeAt, kInfoHeaderBytes);
    writeLE32(header + kWidthAt, static_cast<uint32_t>(width));
    const int64_t storedHeight = topDown ? -static_cast<int64_t>(height) : static_cast<int64_t>(height);
    writeLE32(header + kHeightAt, static_cast<uint32_t>(static_cast<int32_t>(storedHeight)));
    writeLE16(header + kPlanesAt, 1);
    writeLE16(header + kBitsAt, 24);
    writeLE32(header + kImageSizeAt, static_cast<uint32_t>(needed - kHeaderBytes));
    writeLE32(header + kXResolutionAt, kPixelsPerMetre);
    writeLE32(header + kYResolutionAt, kPixelsPerMetre);
    if (rowBytes == 0 || height == 0)
        return;
    const uint8_t* plane = getData(0, 0);
    const uint64_t stride = bytesPerRow(0);
    uint8_t* to = out.data() + kHeaderBytes;
    if (topDown) {
        copyRows(to, rowBytes, plane, stride, rowBytes, height);
        return;
    }
    for (uint64_t row = 0; row < height; ++row)
        std::memcpy(to + row * rowBytes, plane + (height - 1 - row) * stride, rowBytes);
}

void Image::writeBitmap(MemBuf<uint8_t> out) const
{
    if (format_ != ImageFormat::BGR24) {
        convertToFormat(ImageFormat::BGR24).writeBgrBitmap(out, Config<ConfigKeys::allowTopDown>::value());
        return;
    }
    writeBgrBitmap(out, Config<ConfigKeys::allowTopDown>::value());
}

std::vector<uint8_t> Image::writeBitmap(std::vector<uint8_t>&& buffer) const
{
    Image converted;
    const Image* source = this;
    if (format_ != ImageFormat::BGR24) {
        converted = convertToFormat(ImageFormat::BGR24);
        source = &converted;
    }
    const bool topDown = Config<ConfigKeys::allowTopDown>::value();
    buffer.resize(bitmapBytes(source->size_));
    source->writeBgrBitmap(MemBuf<uint8_t>(buffer.data(), buffer.size()), topDown);
    return std::move(buffer);
}

void Image::writeBitmap(const std::string& path) const
{
    std::vector<uint8_t> file = writeBitmap(std::vector<uint8_t>());
    WriteFile(path, file.data(), file.size());
}

} // namespace Veyr
