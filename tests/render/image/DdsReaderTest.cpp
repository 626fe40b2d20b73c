// The DDS reader: every refusal in the order the header is checked, the size limits, cube maps,
// mip levels, the header size field, and the data checked before anything is allocated.
#include "render/image/Image.h"

#include "render/image/ImageFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace Veyr;
using VeyrTest::isEmptyImage;
using VeyrTest::planeBytes;
using VeyrTest::thrownText;

namespace {

constexpr uint32_t kCaps = 0x1, kHeight = 0x2, kWidth = 0x4, kPixelFormat = 0x1000, kMipCount = 0x20000,
                   kDepth = 0x800000;
constexpr uint32_t kCubeMap = 0x200, kAllFaces = 0xFC00, kVolume = 0x200000;

// A DDS file built field by field: a valid DXT1 header and patterned data after it.
struct DdsFile {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(128);

    void set32(size_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }
    uint32_t get32(size_t offset) const
    {
        uint32_t v;
        std::memcpy(&v, &bytes[offset], 4);
        return v;
    }
    void setFlag(size_t offset, uint32_t bits, bool on)
    {
        set32(offset, on ? get32(offset) | bits : get32(offset) & ~bits);
    }
    void appendData(size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            bytes.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    }
    MemBuf<const uint8_t> mem() const { return MemBuf<const uint8_t>(bytes.data(), bytes.size()); }
};

// levels 0 leaves the count flag clear (one level).
DdsFile validDds(int32_t width, int32_t height, int32_t levels, bool cube, size_t dataBytes)
{
    DdsFile f;
    std::memcpy(f.bytes.data(), "DDS ", 4);
    f.set32(4, 124);
    f.set32(8, kCaps | kHeight | kWidth | kPixelFormat | (levels != 0 ? kMipCount : 0));
    f.set32(12, static_cast<uint32_t>(height));
    f.set32(16, static_cast<uint32_t>(width));
    f.set32(28, static_cast<uint32_t>(levels));
    f.set32(76, 32);
    f.set32(80, 0x4);
    std::memcpy(&f.bytes[84], "DXT1", 4);
    f.set32(108, 0x1000);
    f.set32(112, cube ? kCubeMap | kAllFaces : 0);
    f.appendData(dataBytes);
    return f;
}

std::vector<uint8_t> slice(const DdsFile& f, size_t from, size_t length)
{
    return std::vector<uint8_t>(f.bytes.begin() + from, f.bytes.begin() + from + length);
}

} // namespace

// Starting from a header that breaks every rule, each step repairs the rule that was reported,
// so each refusal shows up exactly when all earlier checks pass.
TEST(DdsReader, RefusalsInTheOrderTheHeaderIsChecked)
{
    Image image;
    EXPECT_EQ(thrownText([&] { image.loadDDS({}); }), "bad data");
    EXPECT_EQ(thrownText([&] { image.loadDDS(MemBuf<const uint8_t>(reinterpret_cast<const uint8_t*>("DDS"), 3)); }),
              "bad data");
    DdsFile f;
    std::memcpy(f.bytes.data(), "DDS ", 4);
    EXPECT_EQ(thrownText([&] { image.loadDDS(MemBuf<const uint8_t>(f.bytes.data(), 127)); }), "truncated header");

    f.set32(4, 125);
    f.set32(112, kCubeMap | kVolume | 0x400);
    f.set32(8, kDepth);
    f.set32(24, 2);
    struct Step {
        std::string expected;
        std::function<void(DdsFile&)> repair;
    } steps[] = {
        {"invalid header size", [](DdsFile& d) { d.set32(4, 0xFFFFFFFF); }},
        {"invalid header size", [](DdsFile& d) { d.set32(4, 124); }},
        {"caps required", [](DdsFile& d) { d.setFlag(8, kCaps, true); }},
        {"caps_texture is required", [](DdsFile& d) { d.set32(108, 0x1000); }},
        {"width and height required", [](DdsFile& d) { d.setFlag(8, kWidth, true); }},
        {"width and height required", [](DdsFile& d) { d.setFlag(8, kHeight, true); }},
        {"invalid size: 0, 0", [](DdsFile& d) { d.set32(16, 0xFFFFFFFF); d.set32(12, 8); }},
        {"invalid size: -1, 8", [](DdsFile& d) { d.set32(16, 4097); }},
        {"invalid size: 4097, 8", [](DdsFile& d) { d.set32(16, 16); d.set32(12, 4095); }},
        {"invalid size: 16, 4095", [](DdsFile& d) { d.set32(12, 0); }},
        {"invalid size: 16, 0", [](DdsFile& d) { d.set32(12, 16); }},
        {"depth not supported", [](DdsFile& d) { d.set32(24, 1); }},
        {"only full cube maps are supported", [](DdsFile& d) { d.setFlag(112, kAllFaces, true); }},
        {"volume maps are not supported", [](DdsFile& d) { d.setFlag(112, kVolume, false); }},
        {"pixel format is requried", [](DdsFile& d) { d.setFlag(8, kPixelFormat, true); }},
        {"invalid pixel format size", [](DdsFile& d) { d.set32(76, 32); }},
        {"fourcc code is required", [](DdsFile& d) { d.set32(80, 0x4); }},
        {"only DXT1 is supported at the moment", [](DdsFile& d) { std::memcpy(&d.bytes[84], "DXT1", 4); }},
        // A cube of 16 x 16, one level: 6 planes of 128 bytes.
        {"insufficient data", [](DdsFile& d) { d.appendData(6 * 128 - 1); }},
        {"insufficient data", [](DdsFile& d) { d.appendData(1); }},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(thrownText([&] { image.loadDDS(f.mem()); }), step.expected);
        EXPECT_FALSE(image.holdsPixels()) << "nothing allocated before the data are checked: " << step.expected;
        step.repair(f);
    }
    image.loadDDS(f.mem());
    EXPECT_EQ(image.format(), ImageFormat::DXT1);
    EXPECT_EQ(image.size(), (ImageSize{16, 16}));
    EXPECT_EQ(image.numLayers(), 6u);
    EXPECT_EQ(image.numMipmaps(), 1u);
}

TEST(DdsReader, SizeLimits)
{
    Image image;
    EXPECT_EQ(thrownText([&] { image.loadDDS(validDds(16, 4095, 0, false, 1024 * 4 * 8).mem()); }),
              "invalid size: 16, 4095");
    EXPECT_EQ(thrownText([&] { image.loadDDS(validDds(4097, 4, 0, false, 1025 * 8).mem()); }),
              "invalid size: 4097, 4");
    // Heights stop at 4094 while widths reach 4096: 1024 x 1024 blocks.
    const DdsFile largest = validDds(4096, 4094, 0, false, 1024 * 1024 * 8);
    image.loadDDS(largest.mem());
    EXPECT_EQ(image.size(), (ImageSize{4096, 4094}));
    EXPECT_EQ(image.bytesPerLayer(0), 1024u * 1024 * 8);
    EXPECT_EQ(std::memcmp(image.getData(0, 0), largest.bytes.data() + 128, 1024 * 1024 * 8), 0);
}

TEST(DdsReader, CubeMapsAndLevelsInFileOrder)
{
    Image image;
    DdsFile missingFace = validDds(16, 16, 5, true, 1104);
    missingFace.setFlag(112, 0x2000, false);
    EXPECT_EQ(thrownText([&] { image.loadDDS(missingFace.mem()); }), "only full cube maps are supported");

    // Levels of 128 + 32 + 8 + 8 + 8 bytes for each of six faces: 1104 bytes, face by face.
    EXPECT_EQ(thrownText([&] { image.loadDDS(validDds(16, 16, 5, true, 1103).mem()); }), "insufficient data");
    const DdsFile cube = validDds(16, 16, 5, true, 1104);
    image.loadDDS(cube.mem());
    ASSERT_EQ(image.numLayers(), 6u);
    ASSERT_EQ(image.numMipmaps(), 5u);
    const size_t levelBytes[5] = {128, 32, 8, 8, 8};
    size_t at = 128;
    for (uint64_t layer = 0; layer < 6; ++layer) {
        for (uint64_t mip = 0; mip < 5; ++mip) {
            EXPECT_EQ(planeBytes(image, layer, mip), slice(cube, at, levelBytes[mip])) << layer << " " << mip;
            at += levelBytes[mip];
        }
    }
    EXPECT_EQ(at, cube.bytes.size());

    // More levels than the sides allow: the rest are 1 x 1, one block each.
    image.loadDDS(validDds(8, 4, 7, false, 16 + 8 + 8 + 4 * 8).mem());
    EXPECT_EQ(image.numMipmaps(), 7u);
    EXPECT_EQ(image.getSize(6), (ImageSize{1, 1}));
    EXPECT_EQ(thrownText([&] { image.loadDDS(validDds(8, 4, 7, false, 16 + 8 + 8 + 4 * 8 - 1).mem()); }),
              "insufficient data");
}

TEST(DdsReader, LevelCounts)
{
    Image image = VeyrTest::allocated(ImageFormat::RGB24, {1, 1});
    // A count of zero passes the data check (nothing is needed) and fails in the allocation.
    EXPECT_EQ(thrownText([&] { image.loadDDS(validDds(16, 8, 0, false, 64).mem()); }), "<no exception>");
    DdsFile zeroLevels = validDds(16, 8, 1, false, 64);
    zeroLevels.set32(28, 0);
    EXPECT_EQ(thrownText([&] { image.loadDDS(zeroLevels.mem()); }),
              "Error allocating image data 5 1 0 ImageSize(16, 8): invalid number of mipmaps");
    EXPECT_TRUE(isEmptyImage(image));

    // Counts no file can hold are refused by the data check, without allocating or looping
    // over them: a negative count is a huge one.
    for (int32_t levels : {-1, 0x7FFFFFFF, 1 << 20}) {
        EXPECT_EQ(thrownText([&] { image.loadDDS(validDds(16, 8, levels, true, 4096).mem()); }), "insufficient data")
            << levels;
        EXPECT_FALSE(image.holdsPixels());
    }
}

TEST(DdsReader, HeaderSizeSetsWhereTheDataStart)
{
    Image image;
    // Size 0: the data start right after the signature, on top of the header's own fields.
    DdsFile overlapping = validDds(4, 4, 0, false, 4);
    overlapping.set32(4, 0);
    image.loadDDS(overlapping.mem());
    EXPECT_EQ(planeBytes(image, 0, 0), slice(overlapping, 4, 8));

    DdsFile longer = validDds(4, 4, 0, false, 76 + 8);
    longer.set32(4, 200);
    image.loadDDS(longer.mem());
    EXPECT_EQ(planeBytes(image, 0, 0), slice(longer, 204, 8));
    longer.set32(4, 201);
    EXPECT_EQ(thrownText([&] { image.loadDDS(longer.mem()); }), "insufficient data");
    longer.set32(4, static_cast<uint32_t>(longer.bytes.size() - 3));
    EXPECT_EQ(thrownText([&] { image.loadDDS(longer.mem()); }), "invalid header size");
}
