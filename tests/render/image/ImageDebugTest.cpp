// Image's diagnostics: the hex dump as one Debug message, and the text forms of sizes, images
// and formats.
#include "render/image/Image.h"

#include "common/Log.h"
#include "render/image/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Veyr;
using VeyrTest::allocated;
using VeyrTest::thrownText;

namespace {

class ImageDebug : public ::testing::Test {
protected:
    // The first log line of a process loads the configuration store, which reports from a
    // thread of its own; it is awaited once, so that it never lands in a dump's capture.
    void SetUp() override
    {
        static bool storeLoaded = false;
        if (!storeLoaded) {
            Log(LogLevel::Debug) << "image dump tests";
            storeLoaded = !VeyrTest::firstConfigLoadReport(capture_).second.empty();
        }
    }

    // Every Debug message logged while dumping the image.
    std::vector<std::string> dumpsOf(const Image& image)
    {
        capture_.clear();
        image.debugPrint();
        std::vector<std::string> out;
        for (const auto& line : capture_.messages())
            if (line.first == LogLevel::Debug)
                out.push_back(line.second);
        return out;
    }

    VeyrTest::LogCapture capture_;
};

TEST_F(ImageDebug, HexDumpOfEveryPlane)
{
    uint8_t pixels[] = {0x01, 0x02, 0x03, 0x0a, 0x0b, 0x0c};
    EXPECT_EQ(dumpsOf(Image(ImageFormat::RGB24, {2, 1}, pixels, 0)),
              std::vector<std::string>{"Image (2w, 1h, 1l, 1m)\n0102030a0b0c\n\n"});

    // Levels outside, layers inside; only the used bytes of a strided row; DXT1 by block rows.
    Image levels;
    levels.allocate(ImageFormat::Gray8, {2, 2}, 2, 2);
    const uint8_t values[2][2][4] = {{{0x10, 0x11, 0x12, 0x13}, {0x14}}, {{0x20, 0x21, 0x22, 0x23}, {0x24}}};
    for (uint64_t layer = 0; layer < 2; ++layer)
        for (uint64_t mip = 0; mip < 2; ++mip)
            std::memcpy(levels.getData(layer, mip), values[layer][mip], levels.bytesPerLayer(mip));
    EXPECT_EQ(dumpsOf(levels),
              std::vector<std::string>{"Image (2w, 2h, 2l, 2m)\n1011\n1213\n\n2021\n2223\n\n14\n\n24\n\n"});

    uint8_t padded[] = {0xff, 0x00, 0xEE, 0xEE, 0x7f, 0x80, 0xEE, 0xEE};
    EXPECT_EQ(dumpsOf(Image(ImageFormat::Gray8, {2, 2}, padded, 4)),
              std::vector<std::string>{"Image (2w, 2h, 1l, 1m)\nff00\n7f80\n\n"});

    uint8_t blocks[16] = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(dumpsOf(Image(ImageFormat::DXT1, {5, 3}, blocks, 0)),
              std::vector<std::string>{"Image (5w, 3h, 1l, 1m)\ndeadbeef000000010203040506070809\n\n"});

    EXPECT_EQ(dumpsOf(Image()), std::vector<std::string>{"Image (0w, 0h, 0l, 1m)\n"});
}

TEST_F(ImageDebug, UnknownFormatThrowsAndLogsNothing)
{
    uint8_t pixels[4] = {};
    capture_.clear();
    EXPECT_EQ(thrownText([&] { Image(static_cast<ImageFormat>(6), {2, 2}, pixels, 0).debugPrint(); }),
              "invalid pixel format");
    EXPECT_TRUE(capture_.messages().empty());
}

TEST(ImageText, SizesImagesAndFormats)
{
    EXPECT_EQ(to_string(ImageSize{640, 480}), "ImageSize(640, 480)");
    Details::TextBuilder text;
    text << ImageSize{640, 480} << " " << allocated(ImageFormat::RGBA32, {2, 2}) << " " << ImageFormat::DXT1 << " "
         << allocated(ImageFormat::BGR24, {3, 1}, 6);
    EXPECT_EQ(text.text, "ImageSize(640, 480) Image(3, ImageSize(2, 2), 1) 5 Image(2, ImageSize(3, 1), 6)");
    EXPECT_EQ(thrownText([] { Details::ThrowStream("at ") << ImageSize{0, 18446744073709551615ull}; }),
              "at ImageSize(0, 18446744073709551615)");
}

} // namespace
