// Image's transformations: every conversion pair, relabelling, copied and shared rectangles,
// and flipping.
#include "render/image/Image.h"

#include "render/image/ImageFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>

using namespace Veyr;
using VeyrTest::allocated;
using VeyrTest::bytes;
using VeyrTest::planeBytes;
using VeyrTest::thrownText;

namespace {

// The cast has no range check, which lets the tests make values such as 6, 7 and 9 that have no
// enumerator and see how Image answers them.
ImageFormat asFormat(uint32_t n) { return static_cast<ImageFormat>(n); }

// Two pixels of each format (one DXT1 block).
std::vector<uint8_t> twoPixels(ImageFormat format)
{
    // Each case holds exactly the bytes that the size chosen by imageOf needs: 2 x 1, 2 x 3 or 2 x
    // 4 for the plain formats and 8 for a block. All the values within a case differ, so a
    // misplaced channel shows.
    switch (format) {
    case ImageFormat::Gray8:
        return bytes({1, 2});
    case ImageFormat::RGB24:
    case ImageFormat::BGR24:
        return bytes({1, 2, 3, 4, 5, 6});
    case ImageFormat::RGBA32:
    case ImageFormat::BGRA32:
        return bytes({1, 2, 3, 4, 5, 6, 7, 8});
    case ImageFormat::DXT1:
        return bytes({1, 2, 3, 4, 5, 6, 7, 8});
    }
    // A value without an enumerator matches no case and ends here with no bytes at all.
    return {};
}

// The vector comes by reference because the image is built over its memory. It must outlive the
// image and must not grow or be reassigned while the image is in use.
Image imageOf(ImageFormat format, std::vector<uint8_t>& pixels)
{
    // A DXT1 block is 8 bytes for 4 x 4 pixels, so a 2 x 1 size would not describe the whole block
    // that twoPixels returns.
    const ImageSize size = format == ImageFormat::DXT1 ? ImageSize{4, 4} : ImageSize{2, 1};
    return Image(format, size, pixels.data(), 0);
}

} // namespace

// Walks the full 6 x 6 table of formats. A pair must either be a copy to the same format, be found
// in the map with its exact bytes, or throw; nothing falls between, so a conversion that is newly
// accepted or dropped fails here.
TEST(ImageConvert, EveryPairOfFormats)
{
    using F = ImageFormat;
    // The allowed conversions and the two pixels each gives; every other pair between different
    // formats is refused.
    const std::map<std::pair<F, F>, std::vector<uint8_t>> allowed = {
        {{F::RGB24, F::BGR24}, bytes({3, 2, 1, 6, 5, 4})},
        {{F::BGR24, F::RGB24}, bytes({3, 2, 1, 6, 5, 4})},
        {{F::RGB24, F::RGBA32}, bytes({1, 2, 3, 255, 4, 5, 6, 255})},
        {{F::BGR24, F::BGRA32}, bytes({1, 2, 3, 255, 4, 5, 6, 255})},
        {{F::RGB24, F::BGRA32}, bytes({3, 2, 1, 255, 6, 5, 4, 255})},
        {{F::BGR24, F::RGBA32}, bytes({3, 2, 1, 255, 6, 5, 4, 255})},
        {{F::RGBA32, F::BGRA32}, bytes({3, 2, 1, 4, 7, 6, 5, 8})},
        {{F::BGRA32, F::RGBA32}, bytes({3, 2, 1, 4, 7, 6, 5, 8})},
    };
    // Counted so that the loop is known to have reached the refusing branch as often as the map
    // implies.
    int refused = 0;
    for (uint32_t from = 0; from < 6; ++from) {
        for (uint32_t to = 0; to < 6; ++to) {
            std::vector<uint8_t> pixels = twoPixels(asFormat(from));
            const Image source = imageOf(asFormat(from), pixels);
            const std::string pair = std::to_string(from) + " -> " + std::to_string(to);
            auto found = allowed.find({asFormat(from), asFormat(to)});
            // Converting to the same format is accepted though the map has no entry for it; the
            // expected bytes are then the source's own.
            if (from == to || found != allowed.end()) {
                Image converted = source.convertToFormat(asFormat(to));
                EXPECT_EQ(converted.format(), asFormat(to)) << pair;
                // The end iterator is never dereferenced: with different formats, the condition
                // above has already proved that the pair was found.
                EXPECT_EQ(planeBytes(converted, 0, 0), from == to ? pixels : found->second) << pair;
                // Even a conversion to the same format must give a plane of its own, not the
                // source's pointer.
                EXPECT_NE(converted.getData(0, 0), pixels.data()) << pair;
                continue;
            }
            ++refused;
            EXPECT_EQ(thrownText([&] { source.convertToFormat(asFormat(to)); }),
                      "Unable to convert image(" + std::to_string(from) + ") to format " + std::to_string(to)
                          + ": Unsupported conversion");
        }
    }
    // Of 36 pairs, 6 keep their format and 8 are in the map, which leaves 22 refusals. Adding a
    // conversion means changing the 8 along with the map.
    EXPECT_EQ(refused, 36 - 6 - 8);

    // Target 9 has no enumerator. It gets the same refusal as a known but unsupported format, with
    // the bare number in the text.
    std::vector<uint8_t> pixels = twoPixels(F::RGB24);
    EXPECT_EQ(thrownText([&] { imageOf(F::RGB24, pixels).convertToFormat(asFormat(9)); }),
              "Unable to convert image(1) to format 9: Unsupported conversion");
    // RGB24 to BGR24, 1 to 2, is an allowed pair, so the refusal can come only from the image
    // being empty. The message also shows that a default image reports format 1.
    EXPECT_EQ(thrownText([] { Image().convertToFormat(F::BGR24); }),
              "Unable to convert image(1) to format 2: Image is invalid");
}

TEST(ImageConvert, StridedRowsAndEveryPlane)
{
    // A strided picture to its own format gives a compact copy with the same pixels.
    std::vector<uint8_t> pixels(3 * 16, 0xEE);
    // The 45 pixel bytes count from 0 to 44 across the rows, while the sixteenth byte of each row
    // keeps 0xEE. Padding that slipped into a result would stand out, as no pixel byte has that
    // value.
    for (int row = 0; row < 3; ++row)
        for (int i = 0; i < 15; ++i)
            pixels[row * 16 + i] = static_cast<uint8_t>(row * 15 + i);
    // Five pixels of three bytes make 15, so a stride of 16 leaves one byte of padding in each
    // row.
    Image strided(ImageFormat::BGR24, {5, 3}, pixels.data(), 16);
    Image same = strided.convertToFormat(ImageFormat::BGR24);
    // Stride 0 marks a compact image, whose row length follows from its width: 5 x 3 = 15 bytes.
    EXPECT_EQ(same.stride(), 0u);
    EXPECT_EQ(same.bytesPerRow(0), 15u);
    EXPECT_EQ(planeBytes(same, 0, 0), planeBytes(strided, 0, 0));

    // Row by row from strided rows, padding left out.
    Image rgba = strided.convertToFormat(ImageFormat::RGBA32);
    // The row length follows the new format, 5 x 4 = 20 bytes, and owes nothing to the source's
    // stride of 16.
    EXPECT_EQ(rgba.bytesPerRow(0), 20u);
    const auto converted = planeBytes(rgba, 0, 0);
    // Since each source byte equals its compact position, pixel n starts with the value 3n. Pixel
    // 5, the first of the second row, holds 15, 16, 17 as BGR and must come out as 17, 16, 15,
    // 255; reading the padding byte instead would spoil it and those after it.
    for (int pixel = 0; pixel < 15; ++pixel) {
        const int b = pixel * 3;
        EXPECT_EQ(converted[pixel * 4 + 0], b + 2);
        EXPECT_EQ(converted[pixel * 4 + 1], b + 1);
        EXPECT_EQ(converted[pixel * 4 + 2], b + 0);
        EXPECT_EQ(converted[pixel * 4 + 3], 255);
    }

    // Every layer at every level, and converting back restores the bytes.
    Image cube = allocated(ImageFormat::RGBA32, {9, 5}, 6, 3, 40);
    // The shape must survive the conversion, so the layer and level counts are asserted before the
    // loops index planes by them.
    Image bgra = cube.convertToFormat(ImageFormat::BGRA32);
    ASSERT_EQ(bgra.numLayers(), 6u);
    ASSERT_EQ(bgra.numMipmaps(), 3u);
    // Exchanging the first and third channels twice changes nothing, so the second conversion must
    // give back the very bytes of the first image.
    Image back = bgra.convertToFormat(ImageFormat::RGBA32);
    for (uint64_t layer = 0; layer < 6; ++layer) {
        for (uint64_t mip = 0; mip < 3; ++mip) {
            const auto original = planeBytes(cube, layer, mip);
            const auto swapped = planeBytes(bgra, layer, mip);
            ASSERT_EQ(swapped.size(), original.size());
            // The step is one pixel of four bytes. Its first byte must be the original's third;
            // the comparison of whole planes after the way back takes in the other channels.
            for (size_t i = 0; i < original.size(); i += 4)
                EXPECT_EQ(swapped[i], original[i + 2]);
            EXPECT_EQ(planeBytes(back, layer, mip), original) << layer << " " << mip;
        }
    }
}

// Runs long enough for the 16-pixel steps of the widening conversions, with every length of
// tail: a wrong shuffle, a step reading past its run or a tail left unconverted used to go
// unseen, as the other cases hold two pixels.
TEST(ImageConvert, WideningRunsOfEveryLength)
{
    // The flag tells the expected order: false keeps the three colour bytes as they are, true
    // exchanges the first and third. Alpha is 255 either way.
    struct Case {
        ImageFormat from;
        ImageFormat to;
        bool swapped;
    } cases[] = {
        {ImageFormat::RGB24, ImageFormat::RGBA32, false},
        {ImageFormat::RGB24, ImageFormat::BGRA32, true},
        {ImageFormat::BGR24, ImageFormat::RGBA32, true},
    };
    for (const Case& c : cases) {
        // The widths sit on both sides of multiples of 16. Width 17 strided is two runs of 17,
        // each one step and a tail of 1; compact it is a single run of 34, two steps and a tail of
        // 2. Width 1 never fills a step, and 1000 is 62 steps and 8 pixels.
        for (uint64_t width : {1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 1000}) {
            // Two rows, compact (one run of both rows) and strided (a run per row, with
            // padding that must not reach the result).
            for (uint64_t stride : {width * 3, width * 3 + 5}) {
                // The buffer ends with the second row's stride. In the compact case no byte
                // follows the last pixel, so a step that reads on leaves the vector.
                std::vector<uint8_t> pixels(stride * 2, 0xEE);
                // Neighbouring bytes differ by 7 and the rows by 101, modulo 256, so swapped
                // channels or exchanged rows change the result. Row 0 begins 1, 8, 15 and row 1
                // begins 102, 109, 116.
                for (uint64_t row = 0; row < 2; ++row)
                    for (uint64_t i = 0; i < width * 3; ++i)
                        pixels[row * stride + i] = static_cast<uint8_t>(row * 101 + i * 7 + 1);
                const Image source(c.from, {width, 2}, pixels.data(), stride);
                const auto converted = planeBytes(source.convertToFormat(c.to), 0, 0);
                // Two rows of four-byte pixels, without padding. A wrong length stops the test
                // here, before the contents are compared.
                ASSERT_EQ(converted.size(), width * 2 * 4);
                std::vector<uint8_t> expected;
                for (uint64_t row = 0; row < 2; ++row) {
                    for (uint64_t x = 0; x < width; ++x) {
                        const uint8_t* p = &pixels[row * stride + x * 3];
                        // A plain pixel-by-pixel calculation, independent of any stepping in the
                        // conversion. For 1, 8, 15 it gives 1, 8, 15, 255, or 15, 8, 1, 255 when
                        // swapped.
                        expected.insert(expected.end(), {c.swapped ? p[2] : p[0], p[1], c.swapped ? p[0] : p[2], 255});
                    }
                }
                EXPECT_EQ(converted, expected) << int(c.from) << " -> " << int(c.to) << ", " << width
                                               << " pixels, stride " << stride;
            }
        }
    }
}

// The four-byte swap goes four pixels a step: every length of tail, compact and strided, and
// scattered byte values, so that a wrong shift or mask that lets bits of one channel into
// another shows.
TEST(ImageConvert, FourByteSwapRunsOfEveryLength)
{
    // Both directions share one expected result, because the exchange of the first and third bytes
    // is its own inverse.
    const std::pair<ImageFormat, ImageFormat> pairs[] = {{ImageFormat::RGBA32, ImageFormat::BGRA32},
                                                         {ImageFormat::BGRA32, ImageFormat::RGBA32}};
    for (const auto& [from, to] : pairs) {
        // Single rows leave 0, 1 or 3 pixels after steps of four. The compact layout, with its two
        // rows end to end, brings the tail of 2: width 5 makes 10 pixels, two steps and 2 over.
        for (uint64_t width : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 1000}) {
            for (uint64_t stride : {width * 4, width * 4 + 6}) {
                std::vector<uint8_t> pixels(stride * 2, 0xEE);
                // Seeded anew for each picture, so a failing width and stride gives the same bytes
                // on every run.
                uint32_t noise = 12345;
                for (uint64_t row = 0; row < 2; ++row) {
                    for (uint64_t i = 0; i < width * 4; ++i) {
                        // A linear congruential step; the unsigned product wraps modulo 2^32 by
                        // definition. The byte is taken from bits 16 to 23 because the lowest bits
                        // of such a generator repeat after short periods.
                        noise = noise * 1103515245 + 12345;
                        pixels[row * stride + i] = static_cast<uint8_t>(noise >> 16);
                    }
                }
                const Image source(from, {width, 2}, pixels.data(), stride);
                const auto converted = planeBytes(source.convertToFormat(to), 0, 0);
                std::vector<uint8_t> expected;
                for (uint64_t row = 0; row < 2; ++row) {
                    for (uint64_t x = 0; x < width; ++x) {
                        const uint8_t* p = &pixels[row * stride + x * 4];
                        // The fourth byte is carried over from the source here, whereas the
                        // widening conversions fill in 255.
                        expected.insert(expected.end(), {p[2], p[1], p[0], p[3]});
                    }
                }
                EXPECT_EQ(converted, expected) << int(from) << " -> " << int(to) << ", " << width
                                               << " pixels, stride " << stride;
            }
        }
    }
}

// Relabelling changes the format and leaves the bytes alone, so both formats must take the same
// number of bytes for a pixel or block. A refusal must leave the image as it was.
TEST(ImageReinterpret, OnlyBetweenFormatsOfEqualSize)
{
    // The rows with 9 try an unknown value on either side. Both give the text for an invalid
    // format, not the one for two known formats of different size.
    struct Case {
        uint32_t from;
        uint32_t to;
        std::string expected; // empty: relabelled
    } cases[] = {
        {1, 2, ""},
        {2, 1, ""},
        {3, 4, ""},
        {4, 3, ""},
        {0, 0, ""},
        {5, 5, ""},
        {1, 3, "Cannot reinterpret 1 to 3"},
        {4, 2, "Cannot reinterpret 4 to 2"},
        {0, 5, "Cannot reinterpret 0 to 5"},
        {1, 9, "invalid pixel format"},
        {9, 1, "invalid pixel format"},
    };
    // A 4 x 4 picture at four bytes a pixel needs 64 bytes, the most that any of the formats
    // listed here takes.
    uint8_t pixels[64] = {};
    for (const auto& c : cases) {
        Image image(asFormat(c.from), {4, 4}, pixels, 0);
        // thrownText gives "<no exception>" when the call returns normally, so one comparison
        // serves both outcomes.
        EXPECT_EQ(thrownText([&] { image.reinterpretToFormat(asFormat(c.to)); }),
                  c.expected.empty() ? "<no exception>" : c.expected);
        // The label moves to the target only on success; after a refusal it is still the source's.
        EXPECT_EQ(image.format(), asFormat(c.expected.empty() ? c.to : c.from));
        // The pointer is the caller's own array before and after, so relabelling neither copies
        // nor moves pixels.
        EXPECT_EQ(image.getData(0, 0), pixels);
    }
}

TEST(ImageRectangle, BoundsBothWays)
{
    // The picture is 4 x 3. An empty rectangle at the far corner (4, 3) is accepted, but an offset
    // of 5 is refused even with nothing to take. When both sides are too large, as with 5 x 4, the
    // y side is the one reported. The huge values wrap in a plain sum: 2^64 - 1 + 2 gives 1, which
    // would look like a valid edge.
    struct Case {
        ImageSize offset;
        ImageSize size;
        std::string expected; // empty: accepted
    } cases[] = {
        {{0, 0}, {4, 3}, ""},
        {{1, 1}, {3, 2}, ""},
        {{3, 2}, {1, 1}, ""},
        {{4, 3}, {0, 0}, ""},
        {{1, 0}, {4, 1}, "invalid x size"},
        {{0, 1}, {1, 3}, "invalid y size"},
        {{5, 0}, {0, 0}, "invalid x size"},
        {{0, 0}, {5, 4}, "invalid y size"},
        // Offsets and sizes near 2^64 used to wrap past the edge and be accepted.
        {{~0ull, 0}, {2, 1}, "invalid x size"},
        {{0, ~0ull - 1}, {1, 3}, "invalid y size"},
        {{0, 0}, {~0ull, 1}, "invalid x size"},
        {{1, 1}, {1, ~0ull}, "invalid y size"},
    };
    Image image = allocated(ImageFormat::RGB24, {4, 3});
    for (const auto& c : cases) {
        const std::string name = to_string(c.offset) + " " + to_string(c.size);
        if (!c.expected.empty()) {
            // Both methods must refuse the same rectangles for the same reason; the view's text
            // only adds the call with its arguments in front.
            EXPECT_EQ(thrownText([&] { image.subImageWithCopy(c.offset, c.size); }), c.expected) << name;
            EXPECT_EQ(thrownText([&] { image.subImageNoCopy(c.offset, c.size); }),
                      "subImageNoCopy(" + to_string(c.offset) + ", " + to_string(c.size) + ") failed: " + c.expected);
            continue;
        }
        Image copy = image.subImageWithCopy(c.offset, c.size);
        Image view = image.subImageNoCopy(c.offset, c.size);
        EXPECT_EQ(copy.size(), c.size) << name;
        EXPECT_EQ(view.size(), c.size) << name;
        EXPECT_EQ(copy.stride(), 0u);
        // A view keeps the source's row length, 4 x 3 = 12 bytes, however narrow it is, since the
        // next row still lies that far on. The copy above is compact.
        EXPECT_EQ(view.bytesPerRow(0), 12u) << name;
        for (uint64_t y = 0; y < c.size.height; ++y) {
            // Offset (1, 1) gives 12 + 3 = 15 for the first row, and 12 more for each row after
            // it.
            const uint8_t* expected = image.getData(0, 0) + (c.offset.height + y) * 12 + c.offset.width * 3;
            // Each row is found by the copy's own row length, and only the rectangle's bytes are
            // compared. An empty rectangle never enters the loop.
            EXPECT_EQ(std::vector<uint8_t>(copy.getData(0, 0) + y * copy.bytesPerRow(0),
                                           copy.getData(0, 0) + y * copy.bytesPerRow(0) + c.size.width * 3),
                      std::vector<uint8_t>(expected, expected + c.size.width * 3))
                << name;
        }
        EXPECT_EQ(view.getData(0, 0), image.getData(0, 0) + c.offset.height * 12 + c.offset.width * 3) << name;
    }
}

TEST(ImageRectangle, Refusals)
{
    Image image = allocated(ImageFormat::RGBA32, {4, 4});
    // The 1 x 1 rectangle is valid in itself, so the refusal comes only from passing the source as
    // its own output.
    EXPECT_EQ(thrownText([&] { image.subImageWithCopy({0, 0}, {1, 1}, image); }), "output image is this");

    uint8_t pixels[64] = {};
    // The rectangle used below fits every one of these images except the empty one, so each
    // refusal stems from the kind of image. Several levels are refused, while several layers are
    // not, as the next test shows.
    struct Case {
        const char* name;
        Image image;
        std::string expected;
    } cases[] = {
        {"empty", Image(), "invalid texture"},
        {"compressed", allocated(ImageFormat::DXT1, {4, 4}), "compressed textures not supported"},
        {"unknown format", Image(asFormat(6), {4, 4}, pixels, 0), "invalid pixel format"},
        {"levels", allocated(ImageFormat::Gray8, {4, 4}, 1, 2), "mipmaps not supported"},
    };
    for (auto& c : cases) {
        // The output starts with a size of its own, so a refused call that had already reset it
        // would be noticed.
        Image output = allocated(ImageFormat::Gray8, {1, 1});
        EXPECT_EQ(thrownText([&] { c.image.subImageWithCopy({0, 0}, {1, 1}, output); }), c.expected) << c.name;
        EXPECT_EQ(output.size(), (ImageSize{1, 1})) << "the output is untouched: " << c.name;
        EXPECT_EQ(thrownText([&] { c.image.subImageNoCopy({0, 0}, {1, 1}); }),
                  "subImageNoCopy(ImageSize(0, 0), ImageSize(1, 1)) failed: " + c.expected);
    }
}

TEST(ImageRectangle, CopyTakesEveryLayerViewShowsLayerZero)
{
    Image cube = allocated(ImageFormat::RGBA32, {4, 4}, 6, 1, 9);
    Image copy = cube.subImageWithCopy({1, 2}, {3, 2});
    ASSERT_EQ(copy.numLayers(), 6u);
    for (uint64_t layer = 0; layer < 6; ++layer) {
        const uint8_t* plane = cube.getData(layer, 0);
        // Rows are 16 bytes and the rectangle starts at pixel (1, 2), so its first row is bytes 36
        // to 47 and its second 52 to 63: three pixels each, 24 bytes a layer.
        std::vector<uint8_t> expected(plane + 2 * 16 + 4, plane + 2 * 16 + 16);
        expected.insert(expected.end(), plane + 3 * 16 + 4, plane + 3 * 16 + 16);
        EXPECT_EQ(planeBytes(copy, layer, 0), expected) << layer;
    }

    Image view = cube.subImageNoCopy({1, 2}, {3, 2});
    EXPECT_EQ(view.numLayers(), 1u);
    EXPECT_EQ(view.numMipmaps(), 1u);
    // The stride is the source's 16, although a row of the view is only 12 bytes of pixels.
    EXPECT_EQ(view.stride(), 16u);
    EXPECT_EQ(planeBytes(view, 0, 0), planeBytes(copy, 0, 0));
    // The view shares the source's memory.
    cube.getData(0, 0)[2 * 16 + 4] = 200;
    // Byte 36 of layer 0 was just overwritten through the source, and it is the view's first byte.
    // The source must therefore outlive the view.
    EXPECT_EQ(view.getData(0, 0)[0], 200);

    // Into a kept output: the same planes are reused for the same shape.
    Image output;
    cube.subImageWithCopy({0, 0}, {4, 4}, output);
    // Layer 5 is the last plane, so its address tells whether the whole set was kept. The second
    // rectangle is smaller, with the same format and layer count, and must go into the existing
    // planes.
    const uint8_t* kept = output.getData(5, 0);
    cube.subImageWithCopy({0, 0}, {2, 2}, output);
    EXPECT_EQ(output.getData(5, 0), kept);
    EXPECT_EQ(output.size(), (ImageSize{2, 2}));
}

TEST(ImageRectangle, StridedSource)
{
    std::vector<uint8_t> pixels(4 * 10);
    // Every byte holds its own position in the buffer, so the expected values below are simply
    // offsets.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i);
    Image strided(ImageFormat::Gray8, {6, 4}, pixels.data(), 10);
    Image copy = strided.subImageWithCopy({2, 1}, {3, 2});
    // Offset (2, 1) with a stride of 10 starts at 10 + 2 = 12, and the next row at 22. Using the
    // width of 6 as the row length would start at 8.
    EXPECT_EQ(planeBytes(copy, 0, 0), bytes({12, 13, 14, 22, 23, 24}));
    Image view = strided.subImageNoCopy({2, 1}, {3, 2});
    EXPECT_EQ(view.bytesPerRow(0), 10u);
    EXPECT_EQ(planeBytes(view, 0, 0), bytes({12, 13, 14, 22, 23, 24}));
}

TEST(ImageFlip, RowsExchangedInEveryPlane)
{
    Image three = allocated(ImageFormat::RGB24, {2, 3});
    const auto rows = planeBytes(three, 0, 0);
    three.flip();
    const auto flipped = planeBytes(three, 0, 0);
    // Cuts one row out of a compact plane; 6 is the row length of two RGB24 pixels, so it fits
    // only the 2 x 3 picture above.
    auto row = [](const std::vector<uint8_t>& plane, size_t index) {
        return std::vector<uint8_t>(plane.begin() + 6 * index, plane.begin() + 6 * (index + 1));
    };
    EXPECT_EQ(row(flipped, 0), row(rows, 2));
    // With an odd number of rows the middle one has no partner and must stay in place.
    EXPECT_EQ(row(flipped, 1), row(rows, 1));
    EXPECT_EQ(row(flipped, 2), row(rows, 0));

    Image one = allocated(ImageFormat::BGRA32, {5, 1});
    const auto oneRow = planeBytes(one, 0, 0);
    one.flip();
    EXPECT_EQ(planeBytes(one, 0, 0), oneRow);

    // Flipping a compressed image neither throws nor changes its blocks. Callers cannot take a
    // normal return as proof that the picture was turned.
    Image compressed = allocated(ImageFormat::DXT1, {8, 8}, 1, 2);
    const auto blocks = planeBytes(compressed, 0, 0);
    compressed.flip();
    EXPECT_EQ(planeBytes(compressed, 0, 0), blocks);

    // Padding after a row stays where it is.
    std::vector<uint8_t> pixels = bytes({1, 2, 0xEE, 3, 4, 0xEE});
    Image strided(ImageFormat::Gray8, {2, 2}, pixels.data(), 3);
    strided.flip();
    EXPECT_EQ(pixels, bytes({3, 4, 0xEE, 1, 2, 0xEE}));

    // Every layer at every level, each by its own row count; flipping twice restores it.
    Image levels = allocated(ImageFormat::RGBA32, {3, 7}, 2, 3, 11);
    // The comparison relies on a copied Image having planes of its own; with shared planes this
    // one would turn together with the other.
    Image original(levels);
    levels.flip();
    for (uint64_t layer = 0; layer < 2; ++layer) {
        for (uint64_t mip = 0; mip < 3; ++mip) {
            const uint64_t height = levels.getSize(mip).height;
            const uint64_t rowBytes = levels.bytesPerRow(mip);
            // Height and row length are asked for each level, since both shrink with the level.
            // The original's last row must now be the first.
            const uint8_t* lastRow = original.getData(layer, mip) + (height - 1) * rowBytes;
            EXPECT_EQ(std::memcmp(levels.getData(layer, mip), lastRow, rowBytes), 0) << layer << " " << mip;
        }
    }
    // A second flip must bring back all rows, including those that the check of the first row did
    // not look at.
    levels.flip();
    for (uint64_t layer = 0; layer < 2; ++layer)
        for (uint64_t mip = 0; mip < 3; ++mip)
            EXPECT_EQ(planeBytes(levels, layer, mip), planeBytes(original, layer, mip));

    uint8_t unknownPixels[4] = {};
    // The constructor takes a format value it does not know; the error comes only when flip has to
    // work with it.
    Image unknown(asFormat(7), {2, 2}, unknownPixels, 0);
    EXPECT_EQ(thrownText([&] { unknown.flip(); }), "invalid pixel format");
}
