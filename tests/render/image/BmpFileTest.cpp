// The BMP reader and writer: refusals in order, packed rows in both row orders, the writer's
// header byte by byte under both settings of ALLOW_TOP_DOWN_BITMAP, and round trips.
#include "render/image/Image.h"

#include "render/image/ImageFixtures.h"
#include "support/TempHome.h"

#include "common/Config.h"
#include "common/ConfigKeys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

using namespace Veyr;
using VeyrTest::allocated;
using VeyrTest::bytes;
using VeyrTest::planeBytes;
using VeyrTest::thrownText;

namespace {

// A BMP file built field by field: 54 header bytes and the pixel bytes after them.
struct BmpFile {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(54);

    void set16(size_t offset, uint16_t value) { std::memcpy(&bytes[offset], &value, 2); }
    void set32(size_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }
    uint32_t get32(size_t offset) const
    {
        uint32_t v;
        std::memcpy(&v, &bytes[offset], 4);
        return v;
    }
    MemBuf<const uint8_t> mem() const { return MemBuf<const uint8_t>(bytes.data(), bytes.size()); }
};

BmpFile validBmp(int32_t width, int32_t height, uint16_t bits, const std::vector<uint8_t>& pixels)
{
    BmpFile f;
    f.bytes[0] = 'B';
    f.bytes[1] = 'M';
    f.set32(10, 54);
    f.set32(14, 40);
    f.set32(18, static_cast<uint32_t>(width));
    f.set32(22, static_cast<uint32_t>(height));
    f.set16(26, 1);
    f.set16(28, bits);
    f.bytes.insert(f.bytes.end(), pixels.begin(), pixels.end());
    return f;
}

// The configuration store reports its first load from a thread of its own, which reads the
// settings the tests below change. The store is brought up and its report awaited before any
// test runs.
class SettledConfigStore : public ::testing::Environment {
public:
    void SetUp() override
    {
        VeyrTest::LogCapture capture;
        (void)Veyr::Config<Veyr::ConfigKeys::allowTopDown>::value();
        VeyrTest::firstConfigLoadReport(capture);
    }
};
[[maybe_unused]] ::testing::Environment* const settledConfigStore =
    ::testing::AddGlobalTestEnvironment(new SettledConfigStore);

// Sets ALLOW_TOP_DOWN_BITMAP in the configuration store for one scope, then stores its default
// again. Not through the environment: the store's and the log's threads run from before the
// first test on.
class TopDownSetting {
public:
    explicit TopDownSetting(bool allowed) { Config<ConfigKeys::allowTopDown>::set(allowed); }
    ~TopDownSetting() { Config<ConfigKeys::allowTopDown>::set(Details::ConfigDefault<ConfigKeys::allowTopDown>::defaultValue()); }
    TopDownSetting(const TopDownSetting&) = delete;
    TopDownSetting& operator=(const TopDownSetting&) = delete;
};

std::vector<uint8_t> range(size_t from, size_t count)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(static_cast<uint8_t>(from + i));
    return out;
}

} // namespace

// Starting from a header that breaks every rule, each step repairs the rule that was reported.
TEST(BmpReader, RefusalsInTheOrderTheHeaderIsChecked)
{
    Image image;
    BmpFile f;
    f.bytes[0] = 'B';
    f.bytes[1] = 'M';
    EXPECT_EQ(thrownText([&] { image.loadBmp(MemBuf<const uint8_t>(f.bytes.data(), 53)); }),
              "Bitmap is too small for header: 53");
    f.set32(30, 3);
    f.set32(18, 0xFFFFFFFF);
    f.set16(28, 16);
    f.set32(34, 24);
    f.set32(10, 54);
    struct Step {
        std::string expected;
        std::function<void(BmpFile&)> repair;
    } steps[] = {
        {"Invalid number of planes: 0", [](BmpFile& b) { b.set16(26, 2); }},
        {"Invalid number of planes: 2", [](BmpFile& b) { b.set16(26, 1); }},
        {"Only uncompressed bitmaps are supported currently: 3", [](BmpFile& b) { b.set32(30, 0); }},
        {"Invalid image size -1 0", [](BmpFile& b) { b.set32(18, 3); }},
        {"Invalid image size 3 0", [](BmpFile& b) { b.set32(22, 2); }},
        {"Only 32 or 24 bit RGB bitmaps are supported currently: 16", [](BmpFile& b) { b.set16(28, 24); }},
        // Rows of 9 bytes, not 12: a size field of a 4-byte-padded layout is refused.
        {"Unexpected bitmap size: 18, 24", [](BmpFile& b) { b.set32(34, 18); }},
        {"Image length is too small", [](BmpFile& b) { b.bytes.resize(54 + 17); }},
        {"Image length is too small", [](BmpFile& b) { b.bytes.push_back(0); }},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(thrownText([&] { image.loadBmp(f.mem()); }), step.expected);
        EXPECT_FALSE(image.holdsPixels()) << "nothing allocated before the length checks: " << step.expected;
        step.repair(f);
    }
    image.loadBmp(f.mem());
    EXPECT_EQ(image.size(), (ImageSize{3, 2}));
}

TEST(BmpReader, RowOrdersAndPixelFormats)
{
    Image image;
    // Height -2: rows as stored; height 2: the first stored row is the bottom one.
    image.loadBmp(validBmp(3, -2, 24, range(0, 18)).mem());
    EXPECT_EQ(image.format(), ImageFormat::BGR24);
    EXPECT_EQ(image.bytesPerRow(0), 9u);
    EXPECT_EQ(planeBytes(image, 0, 0), range(0, 18));
    image.loadBmp(validBmp(3, 2, 24, range(0, 18)).mem());
    std::vector<uint8_t> bottomUp = range(9, 9);
    const auto firstRow = range(0, 9);
    bottomUp.insert(bottomUp.end(), firstRow.begin(), firstRow.end());
    EXPECT_EQ(planeBytes(image, 0, 0), bottomUp);

    // 32 bits: the fourth byte is alpha.
    image.loadBmp(validBmp(1, -2, 32, bytes({1, 2, 3, 4, 5, 6, 7, 8})).mem());
    EXPECT_EQ(image.format(), ImageFormat::BGRA32);
    EXPECT_EQ(planeBytes(image, 0, 0), bytes({1, 2, 3, 4, 5, 6, 7, 8}));

    // Pixel data elsewhere, an exact size field, trailing bytes, and a width of 0.
    BmpFile moved = validBmp(2, 1, 24, bytes({0, 0, 9, 8, 7, 6, 5, 4, 0xEE}));
    moved.set32(10, 56);
    moved.set32(34, 6);
    image.loadBmp(moved.mem());
    EXPECT_EQ(planeBytes(image, 0, 0), bytes({9, 8, 7, 6, 5, 4}));
    image.loadBmp(validBmp(0, 5, 24, {}).mem());
    EXPECT_EQ(image.size(), (ImageSize{0, 5}));
    EXPECT_EQ(image.bytesPerLayer(0), 0u);
}

// |height| of -2^31 does not fit 32 bits; it used to be negated in 32 bits.
TEST(BmpReader, MostNegativeHeightIsCheckedAgainstTheLength)
{
    Image image;
    EXPECT_EQ(thrownText([&] { image.loadBmp(validBmp(1, INT32_MIN, 24, range(0, 64)).mem()); }),
              "Image length is too small");
    EXPECT_EQ(thrownText([&] { image.loadBmp(validBmp(1, INT32_MIN, 32, {}).mem()); }), "Image length is too small");
    BmpFile sized = validBmp(1, INT32_MIN, 24, {});
    sized.set32(34, 6);
    EXPECT_EQ(thrownText([&] { image.loadBmp(sized.mem()); }), "Unexpected bitmap size: 6442450944, 6");
    image.loadBmp(validBmp(0, INT32_MIN, 24, {}).mem());
    EXPECT_EQ(image.size(), (ImageSize{0, 2147483648ull}));
}

TEST(BmpWriter, HeaderAndRowsOfA3x2Picture)
{
    const auto pixels = range(1, 18); // RGB, row 0 then row 1
    Image image(ImageFormat::RGB24, {3, 2}, const_cast<uint8_t*>(pixels.data()), 0);
    const std::vector<uint8_t> row0 = bytes({3, 2, 1, 6, 5, 4, 9, 8, 7});
    const std::vector<uint8_t> row1 = bytes({12, 11, 10, 15, 14, 13, 18, 17, 16});

    auto joined = [](std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    struct Case {
        bool topDown;
        std::vector<uint8_t> height;
        std::vector<uint8_t> rows;
    } cases[] = {
        {true, bytes({0xFE, 0xFF, 0xFF, 0xFF}), joined(row0, row1)},
        {false, bytes({2, 0, 0, 0}), joined(row1, row0)},
    };
    for (const auto& c : cases) {
        TopDownSetting setting(c.topDown);
        std::vector<uint8_t> out = image.writeBitmap(std::vector<uint8_t>(100, 0x55));
        ASSERT_EQ(out.size(), 72u);
        // Signature, total size, reserved, pixel offset, header size, width; then the height.
        std::vector<uint8_t> expected =
            bytes({'B', 'M', 72, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 3, 0, 0, 0});
        expected = joined(expected, c.height);
        // Planes, bits, compression, pixel bytes, 2835 pixels per metre twice, colour counts.
        expected = joined(expected, bytes({1, 0, 24, 0, 0, 0, 0, 0, 18, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0}));
        expected = joined(expected, std::vector<uint8_t>(8, 0));
        expected = joined(expected, c.rows);
        EXPECT_EQ(out, expected) << c.topDown;
    }
}

TEST(BmpWriter, BlocksVectorsFilesAndRefusals)
{
    VeyrTest::TempHome dir;
    Image image = allocated(ImageFormat::RGB24, {3, 2});
    std::vector<uint8_t> block(80, 0x77);
    EXPECT_EQ(thrownText([&] { image.writeBitmap(MemBuf<uint8_t>(block.data(), 71)); }),
              "createBitmap failed because memory buffer of size 71 is too small: 72");
    EXPECT_EQ(block, std::vector<uint8_t>(80, 0x77));
    image.writeBitmap(MemBuf<uint8_t>(block.data(), block.size()));
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 72), image.writeBitmap(std::vector<uint8_t>()));
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 72, block.end()), std::vector<uint8_t>(8, 0x77));

    // The file form replaces a longer file.
    const std::string path = dir.path() + "/out.bmp";
    std::ofstream(path, std::ios::binary) << std::string(500, 'x');
    image.writeBitmap(path);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(file, std::vector<uint8_t>(block.begin(), block.begin() + 72));
    EXPECT_EQ(thrownText([&] { image.writeBitmap(dir.path() + "/no/such/dir.bmp"); }).rfind("Error writing ", 0), 0u);

    EXPECT_EQ(thrownText([] { allocated(ImageFormat::RGBA32, {2, 2}).writeBitmap(std::vector<uint8_t>()); }),
              "Unable to convert image(3) to format 2: Unsupported conversion");
    EXPECT_EQ(thrownText([] { allocated(ImageFormat::Gray8, {2, 2}).writeBitmap(std::vector<uint8_t>()); }),
              "Unable to convert image(0) to format 2: Unsupported conversion");
    // The header's 32-bit fields cannot describe this picture.
    Image tall;
    tall.allocate(ImageFormat::BGR24, {0, 1ull << 31}, 1, 1);
    EXPECT_EQ(thrownText([&] { tall.writeBitmap(std::vector<uint8_t>()); }),
              "size overflow: a bitmap cannot hold ImageSize(0, 2147483648)");
}

TEST(BmpWriter, WhatItWritesReadsBackUnchanged)
{
    for (bool topDown : {true, false}) {
        TopDownSetting setting(topDown);
        // Rows of 3, 6, 9, 12 and 15 bytes: packed whether or not they are a multiple of 4.
        for (uint64_t width = 1; width <= 5; ++width) {
            for (uint64_t height = 1; height <= 3; ++height) {
                Image rgb = allocated(ImageFormat::RGB24, {width, height}, 1, 1, static_cast<uint8_t>(width * height));
                const std::vector<uint8_t> file = rgb.writeBitmap(std::vector<uint8_t>());
                Image read;
                read.loadBmp(MemBuf<const uint8_t>(file.data(), file.size()));
                EXPECT_EQ(read.format(), ImageFormat::BGR24);
                EXPECT_EQ(read.size(), (ImageSize{width, height}));
                EXPECT_EQ(planeBytes(read, 0, 0), planeBytes(rgb.convertToFormat(ImageFormat::BGR24), 0, 0))
                    << width << "x" << height << " top-down " << topDown;
            }
        }
        // A strided BGR24 picture is written from its rows as they are.
        std::vector<uint8_t> pixels = bytes({1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE});
        Image strided(ImageFormat::BGR24, {2, 2}, pixels.data(), 8);
        const std::vector<uint8_t> file = strided.writeBitmap(std::vector<uint8_t>());
        Image read;
        read.loadBmp(MemBuf<const uint8_t>(file.data(), file.size()));
        EXPECT_EQ(planeBytes(read, 0, 0), bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    }
}

// A picture without rows used to be written with height 0, which the reader refuses.
TEST(BmpWriter, EverySizeUpTo3x3ReadsBackOrIsRefusedWithoutRows)
{
    for (bool topDown : {true, false}) {
        TopDownSetting setting(topDown);
        for (uint64_t width = 0; width <= 3; ++width) {
            for (uint64_t height = 0; height <= 3; ++height) {
                const ImageSize size{width, height};
                const Image rgb = allocated(ImageFormat::RGB24, size, 1, 1, static_cast<uint8_t>(width + 4 * height));
                std::vector<uint8_t> file;
                const std::string error = thrownText([&] { file = rgb.writeBitmap(std::vector<uint8_t>()); });
                std::vector<uint8_t> block(128, 0x77);
                const std::string blockError =
                    thrownText([&] { rgb.writeBitmap(MemBuf<uint8_t>(block.data(), block.size())); });
                if (height == 0) {
                    const std::string expected =
                        "createBitmap failed because the image has no rows: ImageSize(" + std::to_string(width) + ", 0)";
                    EXPECT_EQ(error, expected) << "top-down " << topDown;
                    EXPECT_EQ(blockError, expected) << "top-down " << topDown;
                    EXPECT_EQ(block, std::vector<uint8_t>(128, 0x77)) << width << "x" << height;
                    continue;
                }
                ASSERT_EQ(error, "<no exception>") << width << "x" << height << " top-down " << topDown;
                ASSERT_EQ(blockError, "<no exception>") << width << "x" << height << " top-down " << topDown;
                EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + static_cast<long>(file.size())), file);
                Image read;
                EXPECT_EQ(thrownText([&] { read.loadBmp(MemBuf<const uint8_t>(file.data(), file.size())); }),
                          "<no exception>")
                    << width << "x" << height << " top-down " << topDown;
                EXPECT_EQ(read.format(), ImageFormat::BGR24);
                EXPECT_EQ(read.size(), size) << width << "x" << height << " top-down " << topDown;
                EXPECT_EQ(planeBytes(read, 0, 0), planeBytes(rgb.convertToFormat(ImageFormat::BGR24), 0, 0))
                    << width << "x" << height << " top-down " << topDown;
            }
        }
    }
}
