// DDS pictures: DXT1 only, 2-D or full cube maps, with their mip levels, read directly from
// the header's fixed fields.
#include "render/image/Image.h"

#include "common/ThrowStream.h"
#include "render/image/LittleEndian.h"
#include "render/image/SizeArithmetic.h"

#include <cstring>

namespace Veyr {

using Details::checkedAdd;
using Details::checkedMul;
using Details::readLE32;
using Details::readLE32Signed;
using Details::ThrowStream;

namespace {

// Offsets from the first byte of the file; the 4-byte signature counts.
constexpr uint64_t kHeaderSizeAt = 4, kFlagsAt = 8, kHeightAt = 12, kWidthAt = 16, kDepthAt = 24, kMipCountAt = 28,
                   kPixelFormatSizeAt = 76, kPixelFormatFlagsAt = 80, kFourCcAt = 84, kCapsAt = 108, kCaps2At = 112;
constexpr uint64_t kShortestFile = 128;

constexpr uint32_t kFlagCaps = 0x1, kFlagHeight = 0x2, kFlagWidth = 0x4, kFlagPixelFormat = 0x1000,
                   kFlagMipCount = 0x20000, kFlagDepth = 0x800000;
constexpr uint32_t kCapsTexture = 0x1000;
constexpr uint32_t kCaps2CubeMap = 0x200, kCaps2AllFaces = 0xFC00, kCaps2Volume = 0x200000;
constexpr uint32_t kPixelFormatFourCc = 0x4;

constexpr int32_t kLargestWidth = 4096, kLargestHeight = 4094;

} // namespace

void Image::loadDDS(MemBuf<const uint8_t> data)
{
    const uint8_t* p = data.data();
    const uint64_t length = data.size();
    if (length <= 3)
        ThrowStream("bad data");
    if (length < kShortestFile)
        ThrowStream("truncated header");
    const int32_t headerSize = readLE32Signed(p + kHeaderSizeAt);
    if (headerSize < 0 || static_cast<uint64_t>(headerSize) > length - 4)
        ThrowStream("invalid header size");
    const uint32_t flags = readLE32(p + kFlagsAt);
    if (!(flags & kFlagCaps))
        ThrowStream("caps required");
    if (!(readLE32(p + kCapsAt) & kCapsTexture))
        ThrowStream("caps_texture is required");
    if ((flags & (kFlagHeight | kFlagWidth)) != (kFlagHeight | kFlagWidth))
        ThrowStream("width and height required");
    const int32_t width = readLE32Signed(p + kWidthAt);
    const int32_t height = readLE32Signed(p + kHeightAt);
    if (width < 1 || height < 1 || height > kLargestHeight || width > kLargestWidth)
        ThrowStream("invalid size: ") << width << ", " << height;
    if ((flags & kFlagDepth) && readLE32(p + kDepthAt) != 1)
        ThrowStream("depth not supported");
    const uint32_t caps2 = readLE32(p + kCaps2At);
    if ((caps2 & kCaps2CubeMap) && (caps2 & kCaps2AllFaces) != kCaps2AllFaces)
        ThrowStream("only full cube maps are supported");
    if (caps2 & kCaps2Volume)
        ThrowStream("volume maps are not supported");
    if (!(flags & kFlagPixelFormat))
        ThrowStream("pixel format is requried");
    if (readLE32(p + kPixelFormatSizeAt) != 32)
        ThrowStream("invalid pixel format size");
    if (!(readLE32(p + kPixelFormatFlagsAt) & kPixelFormatFourCc))
        ThrowStream("fourcc code is required");
    if (std::memcmp(p + kFourCcAt, "DXT1", 4) != 0)
        ThrowStream("only DXT1 is supported at the moment");

    const ImageSize size{static_cast<uint64_t>(width), static_cast<uint64_t>(height)};
    const uint64_t layers = (caps2 & kCaps2CubeMap) ? 6 : 1;
    // A negative count becomes a huge one, as a count of levels is unsigned; the data check
    // below refuses it.
    const uint64_t levels =
        (flags & kFlagMipCount) ? static_cast<uint64_t>(static_cast<int64_t>(readLE32Signed(p + kMipCountAt))) : 1;

    // The data are checked before anything is allocated, so that a header cannot ask for more
    // memory than the file brings. Past the level where both sides reach 1, every level is one
    // 8-byte block, so the levels are summed without a loop over the header's count.
    const uint64_t available = length - 4 - static_cast<uint64_t>(headerSize);
    bool enough = false;
    try {
        uint64_t perLayer = 0;
        uint64_t level = 0;
        for (; level < levels; ++level) {
            const ImageSize s = levelSize(size, level);
            perLayer = checkedAdd(perLayer, planeBytes(ImageFormat::DXT1, s));
            if (s.width == 1 && s.height == 1) {
                ++level;
                break;
            }
        }
        if (level < levels)
            perLayer = checkedAdd(perLayer, checkedMul(levels - level, planeBytes(ImageFormat::DXT1, {1, 1})));
        enough = checkedMul(perLayer, layers) <= available;
    } catch (const std::runtime_error&) {
        enough = false;
    }
    if (!enough)
        ThrowStream("insufficient data");

    allocate(ImageFormat::DXT1, size, layers, levels);
    const uint8_t* from = p + 4 + headerSize;
    for (uint64_t layer = 0; layer < layers; ++layer) {
        for (uint64_t level = 0; level < levels; ++level) {
            const uint64_t bytes = bytesPerLayer(level);
            std::memcpy(getData(layer, level), from, bytes);
            from += bytes;
        }
    }
}

} // namespace Veyr
