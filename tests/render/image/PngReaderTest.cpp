// The PNG reader against files written by libpng itself: every colour type and depth with its
// format and pixels, the refused depths and sizes, truncated and corrupt files, and warnings.
#include "render/image/Image.h"

#include "render/image/ImageFixtures.h"
#include "render/image/PngFixture.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Veyr;
using VeyrTest::bytes;
using VeyrTest::isEmptyImage;
using VeyrTest::planeBytes;
using VeyrTest::PngPicture;
using VeyrTest::thrownText;
using VeyrTest::writePng;

namespace {

// Passes the string's bytes by pointer and length, so zeros inside the file do not cut it short. A
// temporary string is enough when the load is part of the same expression, since it lives until
// that expression ends.
MemBuf<const uint8_t> memOfFile(const std::string& file)
{
    return MemBuf<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), file.size());
}

// The rows must hold height times rowBytes() bytes, because writePng takes its row pointers from
// them without checking. Two 1-bit grey pixels, for example, still need (2 + 7) / 8 = 1 byte a
// row. Fields not set here keep their defaults: no palette, no interlacing.
PngPicture picture(int colorType, int bitDepth, uint32_t width, uint32_t height, std::vector<uint8_t> rows)
{
    PngPicture p;
    p.colorType = colorType;
    p.bitDepth = bitDepth;
    p.width = width;
    p.height = height;
    p.rows = std::move(rows);
    return p;
}

// The palette has three colours, so the indices must be 0 to 2. The alpha list may be shorter than
// the palette: PNG treats the entries beyond it as opaque. An empty list writes no transparency
// chunk.
PngPicture palette(std::vector<uint8_t> indices, std::vector<uint8_t> alpha = {})
{
    PngPicture p = picture(PNG_COLOR_TYPE_PALETTE, 8, 2, 2, std::move(indices));
    p.palette = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    p.paletteAlpha = std::move(alpha);
    return p;
}

std::string writeBytes(const VeyrTest::TempHome& dir, const std::string& name, const std::string& bytes)
{
    const std::string path = dir.path() + "/" + name;
    // Binary mode keeps bytes that look like line ends unchanged on every platform. The stream is
    // a temporary, so the file is flushed and closed before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

} // namespace

TEST(PngReader, EveryColourTypeAndDepth)
{
    // Samples are big-endian and only the high byte survives. 0x00FF must give 0, so the low byte
    // is dropped and not rounded up.
    const auto grey16 = bytes({0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF, 0xFF, 0x00});
    const auto rgb16 = bytes({1, 0x80, 2, 0x80, 3, 0x80, 4, 0, 5, 0, 6, 0, 7, 1, 8, 1, 9, 1, 10, 2, 11, 2, 12, 2});
    // The rows are given in normal order, 5 x 3 pixels of 3 bytes, and libpng splits them into
    // passes while writing. The reader must put them together again, so the expected pixels are
    // these same 45 bytes.
    PngPicture interlaced = picture(PNG_COLOR_TYPE_RGB, 8, 5, 3, {});
    for (int i = 0; i < 45; ++i)
        interlaced.rows.push_back(static_cast<uint8_t>(3 * i));
    interlaced.interlaced = true;
    // The transparent colour that the writer stores is zero, which matches the first pixel. The
    // picture must still load as Gray8 without alpha, and the RGB one below as RGB24.
    PngPicture greyWithTrns = picture(PNG_COLOR_TYPE_GRAY, 8, 2, 1, bytes({0, 9}));
    greyWithTrns.transparentColour = true;
    PngPicture rgbWithTrns = picture(PNG_COLOR_TYPE_RGB, 8, 1, 1, bytes({0, 0, 0}));
    rgbWithTrns.transparentColour = true;

    // Grey with alpha has no format of its own and is widened by repeating the grey: 10, 200
    // becomes 10, 10, 10, 200. A palette gives RGB24, or RGBA32 once it has transparency; with the
    // single alpha 128, entry 0 gets 128 and entries 1 and 2 get 255.
    struct Case {
        const char* name;
        PngPicture png;
        ImageFormat format;
        std::vector<uint8_t> pixels;
    } cases[] = {
        {"grey 8", picture(PNG_COLOR_TYPE_GRAY, 8, 2, 2, bytes({10, 20, 30, 40})), ImageFormat::Gray8,
         bytes({10, 20, 30, 40})},
        {"grey 16", picture(PNG_COLOR_TYPE_GRAY, 16, 2, 2, grey16), ImageFormat::Gray8,
         bytes({0x12, 0xAB, 0x00, 0xFF})},
        {"grey with alpha 8", picture(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, 1, bytes({10, 200, 30, 0})), ImageFormat::RGBA32,
         bytes({10, 10, 10, 200, 30, 30, 30, 0})},
        {"grey with alpha 16", picture(PNG_COLOR_TYPE_GRAY_ALPHA, 16, 1, 1, bytes({0x40, 1, 0x7F, 2})),
         ImageFormat::RGBA32, bytes({0x40, 0x40, 0x40, 0x7F})},
        {"RGB 8", picture(PNG_COLOR_TYPE_RGB, 8, 2, 1, bytes({1, 2, 3, 4, 5, 6})), ImageFormat::RGB24,
         bytes({1, 2, 3, 4, 5, 6})},
        {"RGB 16", picture(PNG_COLOR_TYPE_RGB, 16, 2, 2, rgb16), ImageFormat::RGB24,
         bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        {"RGBA 8", picture(PNG_COLOR_TYPE_RGB_ALPHA, 8, 1, 2, bytes({1, 2, 3, 4, 5, 6, 7, 8})), ImageFormat::RGBA32,
         bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"RGBA 16", picture(PNG_COLOR_TYPE_RGB_ALPHA, 16, 1, 1, bytes({9, 0, 8, 0, 7, 0, 6, 0})), ImageFormat::RGBA32,
         bytes({9, 8, 7, 6})},
        {"palette", palette(bytes({0, 1, 2, 1})), ImageFormat::RGB24, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 4, 5, 6})},
        {"palette with transparency", palette(bytes({0, 1, 2, 1}), bytes({128})), ImageFormat::RGBA32,
         bytes({1, 2, 3, 128, 4, 5, 6, 255, 7, 8, 9, 255, 4, 5, 6, 255})},
        {"grey with a transparent colour", greyWithTrns, ImageFormat::Gray8, bytes({0, 9})},
        {"RGB with a transparent colour", rgbWithTrns, ImageFormat::RGB24, bytes({0, 0, 0})},
        {"interlaced RGB", interlaced, ImageFormat::RGB24, interlaced.rows},
    };
    for (const auto& c : cases) {
        Image image;
        // No format is named here: load has to recognise PNG from the bytes, where loadPng is
        // told.
        image.load(memOfFile(writePng(c.png)));
        EXPECT_EQ(image.format(), c.format) << c.name;
        EXPECT_EQ(image.size(), (ImageSize{c.png.width, c.png.height})) << c.name;
        EXPECT_EQ(image.numLayers(), 1u);
        EXPECT_EQ(image.numMipmaps(), 1u);
        EXPECT_EQ(image.stride(), 0u);
        EXPECT_EQ(planeBytes(image, 0, 0), c.pixels) << c.name;
    }
}

TEST(PngReader, DepthsBelowEightAreRefused)
{
    // Samples are packed from the high bits, so at 4 bits 0x01 is the indices 0 and 1, and 0x20 is
    // 2 and 0. These are well-formed files that the reader declines for their depth alone.
    struct Case {
        const char* name;
        PngPicture png;
    } cases[] = {
        {"palette of 4 bits", [] { PngPicture p = palette(bytes({0x01, 0x20})); p.bitDepth = 4; return p; }()},
        {"palette of 1 bit",
         [] {
             PngPicture p = palette(bytes({0x40, 0x80}));
             p.bitDepth = 1;
             // One bit can address only two entries, so the third colour has to go for the palette
             // to suit the depth.
             p.palette.resize(2);
             return p;
         }()},
        {"grey of 2 bits", picture(PNG_COLOR_TYPE_GRAY, 2, 2, 2, bytes({0x40, 0xC0}))},
        {"grey of 1 bit", picture(PNG_COLOR_TYPE_GRAY, 1, 2, 2, bytes({0x40, 0x80}))},
    };
    for (const auto& c : cases) {
        Image image;
        // Calling loadPng directly gives the reader's bare text, without the prefix and file size
        // that load puts before it.
        EXPECT_EQ(thrownText([&] { image.loadPng(memOfFile(writePng(c.png))); }),
                  "png load error: only 8-bits per component is allowed")
            << c.name;
    }
}

TEST(PngReader, SidesFrom1To4096)
{
    PngPicture largest = picture(PNG_COLOR_TYPE_GRAY, 8, 4096, 4096, std::vector<uint8_t>(4096 * 4096));
    // Only the diagonal is set, and the low bit keeps each of its bytes from being zero: row 256
    // would otherwise be stored as 0. Row 4095 gives 0xFF.
    for (uint32_t row = 0; row < 4096; ++row)
        largest.rows[row * 4096 + row] = static_cast<uint8_t>(row | 1);
    // Level 1 is zlib's fastest, which matters for 16 MiB of pixels.
    largest.compressionLevel = 1;
    Image image;
    image.load(memOfFile(writePng(largest)));
    EXPECT_EQ(image.size(), (ImageSize{4096, 4096}));
    EXPECT_EQ(image.getData(0, 0)[4095 * 4096 + 4095], 0xFF);
    // The left neighbour of the last pixel lies off the diagonal, so a picture shifted by one byte
    // fails one of these two checks.
    EXPECT_EQ(image.getData(0, 0)[4095 * 4096 + 4094], 0);

    // Each size passes the limit on one side only, by a single pixel, so width and height are both
    // shown to be checked.
    for (const auto& size : {ImageSize{4097, 1}, ImageSize{1, 4097}}) {
        const std::string file = writePng(picture(PNG_COLOR_TYPE_GRAY, 8, static_cast<uint32_t>(size.width),
                                                  static_cast<uint32_t>(size.height),
                                                  std::vector<uint8_t>(size.width * size.height)));
        EXPECT_EQ(thrownText([&] { image.load(memOfFile(file)); }),
                  "Unable to load image (" + std::to_string(file.size()) + " bytes): png load error: invalid size "
                      + std::to_string(size.width) + " " + std::to_string(size.height));
        // The image still held the large picture, or was empty from the round before; a failed
        // load must leave it empty and not with old pixels.
        EXPECT_TRUE(isEmptyImage(image));
    }
}

TEST(PngReader, TruncatedAndShortFiles)
{
    VeyrTest::TempHome dir;
    const std::string whole = writePng(picture(PNG_COLOR_TYPE_RGB, 8, 2, 1, bytes({1, 2, 3, 4, 5, 6})));
    // The signature is 8 bytes and the header chunk 25. Length 10 stops inside the header chunk's
    // length field, and 40 inside the next chunk's length and type, which run from 33 to 41. The
    // end chunk is 12 bytes, so dropping 13 also takes the last byte of the image data's checksum.
    for (size_t length : {size_t{10}, size_t{40}, whole.size() - 13}) {
        const std::string path = writeBytes(dir, "cut" + std::to_string(length) + ".png", whole.substr(0, length));
        // Starts with a picture in it, so being empty afterwards shows that the failure cleared
        // it.
        Image image = VeyrTest::allocated(ImageFormat::Gray8, {2, 2});
        // The path overload wraps the text of the memory overload, so both prefixes appear, the
        // outer with the path and the inner with the byte count.
        EXPECT_EQ(thrownText([&] { image.tryLoad(path); }),
                  "Image::tryLoad " + path + ": Image::tryLoad (" + std::to_string(length)
                      + " bytes): png load error: too much data requested");
        EXPECT_TRUE(isEmptyImage(image)) << length;
    }

    // The signature alone is no picture; one byte more is a broken one.
    Image image = VeyrTest::allocated(ImageFormat::Gray8, {2, 2});
    // Here tryLoad reports unrecognised data by returning false and keeps the old picture, while
    // load throws for the same 8 bytes. Data recognised as PNG but broken makes tryLoad throw too,
    // as in the loop above.
    EXPECT_FALSE(image.tryLoad(memOfFile(whole.substr(0, 8))));
    EXPECT_EQ(image.size(), (ImageSize{2, 2})) << "untouched";
    EXPECT_EQ(thrownText([&] { image.load(memOfFile(whole.substr(0, 8))); }),
              "Unable to load image (8 bytes): Unknown image format");
    EXPECT_EQ(thrownText([&] { image.load(memOfFile(whole.substr(0, 9))); }),
              "Unable to load image (9 bytes): png load error: too much data requested");

    // loadPng is reached without any recognition step before it, so it checks the signature
    // itself, both for fewer than 8 bytes and for a wrong one.
    EXPECT_EQ(thrownText([&] { image.loadPng(memOfFile(whole.substr(0, 7))); }), "png load error: invalid png header");
    std::string wrongSignature = whole;
    // Replaces the P of the signature and leaves the length alone, so only the comparison of the
    // bytes can refuse the file.
    wrongSignature[1] = 'Q';
    EXPECT_EQ(thrownText([&] { image.loadPng(memOfFile(wrongSignature)); }), "png load error: invalid png header");
}

TEST(PngReader, LibpngErrorsAndWarnings)
{
    PngPicture tagged = picture(PNG_COLOR_TYPE_RGB, 8, 2, 1, bytes({1, 2, 3, 4, 5, 6}));
    tagged.texts = {{"Comment", "written by the tests"}};
    const std::string whole = writePng(tagged);

    // A damaged critical chunk stops the decode with libpng's own text.
    std::string badHeader = whole;
    // Skips the 8-byte signature, the chunk's 8 bytes of length and type and its 13 bytes of data,
    // which gives 29, the first checksum byte.
    badHeader[8 + 8 + 13] ^= 0x55; // the IHDR checksum
    Image image;
    EXPECT_EQ(thrownText([&] { image.loadPng(memOfFile(badHeader)); }), "png load error: IHDR: CRC error");

    // A damaged ancillary chunk is only a warning: the picture loads and the warning is logged.
    const size_t text = whole.find("tEXt");
    // Stops the test if the writer left the text chunk out; otherwise the index below would lie
    // outside the string.
    ASSERT_NE(text, std::string::npos);
    std::string badText = whole;
    // The data follows the four letters of the type, so this is the C of "Comment", which becomes
    // c. The keyword stays readable and only the checksum is wrong.
    badText[text + 4] ^= 0x20; // inside the chunk's data, so its checksum no longer matches
    // The capture has to exist before the load, as the warning is logged while the file is being
    // decoded.
    VeyrTest::LogCapture capture;
    image.load(memOfFile(badText));
    EXPECT_EQ(planeBytes(image, 0, 0), bytes({1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(capture.contains(LogLevel::Warning, "libpng: tEXt: CRC error"));
    VeyrTest::firstConfigLoadReport(capture);
}
