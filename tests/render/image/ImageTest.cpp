// Image's shape: allocation and its failures, the geometry of every level, wrapping with and
// without a deleter, plane access, copy, move and swap.
#include "render/image/Image.h"

#include "render/image/ImageFixtures.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

using namespace Veyr;
using VeyrTest::allocated;
using VeyrTest::isEmptyImage;
using VeyrTest::planeBytes;
using VeyrTest::thrownText;

namespace {

// Also produces values that no enumerator has, such as 6 or 0xFFFFFFFF, for the tests of unknown
// formats.
ImageFormat formatNumber(uint32_t n) { return static_cast<ImageFormat>(n); }

// The address of every plane, layer by layer and level by level.
std::vector<const uint8_t*> planeAddresses(const Image& image)
{
    // Plane (layer, mip) lands at index layer * numMipmaps + mip: with 2 layers of 3 levels, layer
    // 1 level 1 is entry 4. Comparing two of these lists shows whether an operation kept, moved or
    // replaced the planes.
    std::vector<const uint8_t*> out;
    for (uint64_t layer = 0; layer < image.numLayers(); ++layer)
        for (uint64_t mip = 0; mip < image.numMipmaps(); ++mip)
            out.push_back(image.getData(layer, mip));
    return out;
}

} // namespace

TEST(ImageAllocate, EmptyImageIsTheDefault)
{
    Image image;
    // An empty image still answers questions about its geometry with zeros, whereas getData and
    // operator[] throw on it.
    EXPECT_TRUE(isEmptyImage(image));
    EXPECT_EQ(image.getSize(0), ImageSize{});
    EXPECT_EQ(image.bytesPerLayer(0), 0u);
}

TEST(ImageAllocate, FailuresThrowTheShapeAndCauseAndLeaveTheImageEmpty)
{
    struct Case {
        uint32_t format;
        ImageSize size;
        uint64_t layers;
        uint64_t mips;
        // The text gives format, layers, levels and size, then the cause. With both counts zero
        // the layers are reported, so they are checked first. Three products pass 2^64: 32 bits *
        // 2^62 pixels in a row, 2^30 rows * 2^40 bytes, and 2^33 layers * 2^32 levels.
        std::string expected;
    } cases[] = {
        {3, {4, 4}, 1, 0, "Error allocating image data 3 1 0 ImageSize(4, 4): invalid number of mipmaps"},
        {3, {4, 4}, 0, 1, "Error allocating image data 3 0 1 ImageSize(4, 4): invalid number of layers"},
        {3, {4, 4}, 0, 0, "Error allocating image data 3 0 0 ImageSize(4, 4): invalid number of layers"},
        {7, {4, 4}, 1, 1, "Error allocating image data 7 1 1 ImageSize(4, 4): invalid image format: 7"},
        {0xFFFFFFFF, {1, 1}, 1, 1,
         "Error allocating image data 4294967295 1 1 ImageSize(1, 1): invalid image format: 4294967295"},
        // Sizes that do not fit 64 bits are refused instead of wrapping into small planes.
        {3, {1ull << 62, 1}, 1, 1,
         "Error allocating image data 3 1 1 ImageSize(4611686018427387904, 1): size overflow: 32 * "
         "4611686018427387904"},
        {0, {1ull << 40, 1ull << 30}, 1, 1,
         "Error allocating image data 0 1 1 ImageSize(1099511627776, 1073741824): size overflow: 1073741824 * "
         "1099511627776"},
        {3, {1, 1}, 1ull << 33, 1ull << 32,
         "Error allocating image data 3 8589934592 4294967296 ImageSize(1, 1): size overflow: 8589934592 * 4294967296"},
    };
    for (const auto& c : cases) {
        // The image owns planes before the failing call, so the check below proves that a failure
        // also drops the earlier contents.
        Image image = allocated(ImageFormat::RGB24, {2, 2});
        EXPECT_EQ(thrownText([&] { image.allocate(formatNumber(c.format), c.size, c.layers, c.mips); }), c.expected);
        EXPECT_TRUE(isEmptyImage(image)) << c.expected;
    }
}

TEST(ImageGeometry, SizesAndByteCountsOfEveryLevel)
{
    struct Case {
        const char* name;
        ImageFormat format;
        ImageSize size;
        uint64_t mips;
        uint64_t mip;
        // Each level halves the sides, rounding down but not below 1: 7 x 5 becomes 3 x 2. Level 0
        // is the given size unclamped, which is why an empty image has a 0 x 0 level 0 and a 1 x 1
        // level 1. A level past the last one is 0 x 0, even for the largest index.
        ImageSize levelSize;
        // DXT1 counts in blocks of 4 x 4 pixels and 8 bytes, with partial blocks rounded up. A 5 x
        // 5 image needs 2 blocks across and 2 down, so a row is 16 bytes and a layer 32.
        uint64_t bytesPerRow;
        uint64_t bytesPerLayer;
    } cases[] = {
        {"1x1 level 0", ImageFormat::RGB24, {1, 1}, 3, 0, {1, 1}, 3, 3},
        {"1x1 level 2", ImageFormat::RGB24, {1, 1}, 3, 2, {1, 1}, 3, 3},
        {"1x1 beyond the levels", ImageFormat::RGB24, {1, 1}, 3, 3, {0, 0}, 0, 0},
        {"far beyond the levels", ImageFormat::RGB24, {1, 1}, 3, ~0ull, {0, 0}, 0, 0},
        {"DXT1 5x5", ImageFormat::DXT1, {5, 5}, 1, 0, {5, 5}, 16, 32},
        {"DXT1 4x1", ImageFormat::DXT1, {4, 1}, 1, 0, {4, 1}, 8, 8},
        {"DXT1 16x16 level 2", ImageFormat::DXT1, {16, 16}, 5, 2, {4, 4}, 8, 8},
        {"DXT1 16x16 level 4", ImageFormat::DXT1, {16, 16}, 5, 4, {1, 1}, 8, 8},
        {"RGB24 width 10 level 0", ImageFormat::RGB24, {10, 3}, 2, 0, {10, 3}, 30, 90},
        {"RGB24 width 10 level 1", ImageFormat::RGB24, {10, 3}, 2, 1, {5, 1}, 15, 15},
        {"Gray8 odd sides level 1", ImageFormat::Gray8, {7, 5}, 3, 1, {3, 2}, 3, 6},
        {"RGBA32 wide level 3", ImageFormat::RGBA32, {64, 2}, 4, 3, {8, 1}, 32, 32},
        {"BGR24 empty level 0", ImageFormat::BGR24, {0, 0}, 2, 0, {0, 0}, 0, 0},
        {"BGR24 empty level 1", ImageFormat::BGR24, {0, 0}, 2, 1, {1, 1}, 3, 3},
    };
    for (const auto& c : cases) {
        Image image;
        image.allocate(c.format, c.size, 1, c.mips);
        EXPECT_EQ(image.getSize(c.mip), c.levelSize) << c.name;
        EXPECT_EQ(image.bytesPerRow(c.mip), c.bytesPerRow) << c.name;
        // Planes made by allocate have no row padding, so the used bytes and the row distance
        // agree; only a wrapped image with a stride can make them differ.
        EXPECT_EQ(image.bytesUsedPerRow(c.mip), c.bytesPerRow) << c.name;
        EXPECT_EQ(image.bytesPerLayer(c.mip), c.bytesPerLayer) << c.name;
    }
}

TEST(ImageGeometry, FormatsAndTheirBits)
{
    // Indexed by format number. The last entry is DXT1: 8 bytes per block of 16 pixels make 4 bits
    // per pixel.
    const uint32_t bits[] = {8, 24, 24, 32, 32, 4};
    for (uint32_t f = 0; f < 6; ++f) {
        EXPECT_EQ(Image::bitsPerPixel(formatNumber(f)), bits[f]) << f;
        EXPECT_EQ(Image::validate(formatNumber(f)), formatNumber(f));
        Image image = allocated(formatNumber(f), {4, 4});
        EXPECT_EQ(image.isCompressed(), f == 5) << f;
    }
    // The same bad number gives different texts: validate names the number, bitsPerPixel does not.
    EXPECT_EQ(thrownText([] { Image::bitsPerPixel(formatNumber(6)); }), "invalid pixel format");
    EXPECT_EQ(thrownText([] { Image::validate(formatNumber(6)); }), "invalid image format: 6");
    // A wrapped image of an unknown format (stride 0 skips the checks) fails every size.
    uint8_t pixels[16] = {};
    Image unknown(formatNumber(9), {2, 2}, pixels, 0);
    EXPECT_EQ(thrownText([&] { unknown.isCompressed(); }), "invalid pixel format");
    EXPECT_EQ(thrownText([&] { unknown.bytesPerRow(0); }), "invalid pixel format");
    // A wrapped image has only level 0, yet asking for level 1 throws here instead of returning 0:
    // the format error wins over the missing level.
    EXPECT_EQ(thrownText([&] { unknown.bytesUsedPerRow(1); }), "invalid pixel format");
    EXPECT_EQ(thrownText([&] { unknown.bytesPerLayer(0); }), "invalid pixel format");
}

TEST(ImageWrap, StrideIsCheckedAgainstTheRowUnlessZero)
{
    uint8_t pixels[256] = {};
    struct Case {
        uint32_t format;
        ImageSize size;
        uint64_t stride;
        // The text ends with the given stride and the smallest accepted one. RGBA32 at width 10
        // needs 40 bytes, so 39 fails and 40 passes; DXT1 at width 5 needs 2 blocks of 8 bytes, so
        // 15 fails and 16 passes. Format 9 is accepted with stride 0 because no row size is
        // computed then.
        std::string expected; // empty: accepted
    } cases[] = {
        {3, {10, 2}, 39, "Invalid image size: 3 10x2 39 40"},
        {3, {10, 2}, 40, ""},
        {3, {10, 2}, 0, ""},
        {0, {5, 1}, 4, "Invalid image size: 0 5x1 4 5"},
        {1, {3, 2}, 8, "Invalid image size: 1 3x2 8 9"},
        {5, {5, 4}, 15, "Invalid image size: 5 5x4 15 16"},
        {5, {5, 4}, 16, ""},
        {9, {2, 2}, 8, "invalid pixel format"},
        {9, {2, 2}, 0, ""},
        {3, {1ull << 62, 1}, 8, "size overflow: 32 * 4611686018427387904"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownText([&] { Image(formatNumber(c.format), c.size, pixels, c.stride); }),
                  c.expected.empty() ? "<no exception>" : c.expected)
            << c.format << " " << c.stride;
    }
    // A row uses 10 * 3 = 30 of its 32 bytes. The layer size counts whole strides, 2 * 32 = 64, so
    // it includes the padding after the last row.
    Image wrapped(ImageFormat::RGB24, {10, 2}, pixels, 32);
    EXPECT_EQ(wrapped.bytesPerRow(0), 32u);
    EXPECT_EQ(wrapped.bytesUsedPerRow(0), 30u);
    EXPECT_EQ(wrapped.bytesPerLayer(0), 64u);
    EXPECT_EQ(wrapped.numLayers(), 1u);
    EXPECT_EQ(wrapped.numMipmaps(), 1u);
    EXPECT_EQ(wrapped.getData(0, 0), pixels);
}

TEST(ImageAccess, PlaneAndByteChecks)
{
    Image image = allocated(ImageFormat::RGB24, {2, 2});
    EXPECT_EQ(thrownText([&] { image.getData(1, 0); }), "Invalid layer 1 of 1");
    EXPECT_EQ(thrownText([&] { image.getData(0, 2); }), "Invalid mip level2 of 1");
    // Both indexes are wrong here, and the layer is the one reported, so it is checked before the
    // level.
    EXPECT_EQ(thrownText([&] { image.getData(3, 5); }), "Invalid layer 3 of 1");
    // operator[] yields the address of a byte, not its value. The valid range is 2 * 2 * 3 = 12
    // bytes.
    for (uint64_t i = 0; i < 12; ++i)
        EXPECT_EQ(image[i], image.getData(0, 0) + i);
    EXPECT_EQ(thrownText([&] { image[12]; }), "out of bounds index: 12 >= 12");
    EXPECT_EQ(thrownText([] { Image()[0]; }), "invalid image");
    EXPECT_EQ(thrownText([] { Image().getData(0, 0); }), "Invalid layer 0 of 0");

    // A stride counts in the bound: the padding of the last row is inside the plane.
    uint8_t pixels[16] = {};
    // Two rows of 8 bytes give 16 valid indexes, although the last used byte is at 8 + 5 = 13.
    Image strided(ImageFormat::RGB24, {2, 2}, pixels, 8);
    EXPECT_EQ(strided[15], pixels + 15);
    EXPECT_EQ(thrownText([&] { strided[16]; }), "out of bounds index: 16 >= 16");

    Image levels = allocated(ImageFormat::Gray8, {4, 4}, 2, 3);
    EXPECT_EQ(thrownText([&] { levels.getData(2, 0); }), "Invalid layer 2 of 2");
    EXPECT_EQ(thrownText([&] { levels.getData(1, 3); }), "Invalid mip level3 of 3");
    // Each layer has its own plane, even at a level of a single pixel.
    EXPECT_NE(levels.getData(1, 2), levels.getData(0, 2));
}

TEST(ImageDeleter, CalledOnceWithTheWrappedAddress)
{
    uint8_t pixels[12] = {};
    std::vector<void*> calls;
    // The deleter only records the address, so an array on the stack can stand for owned memory
    // and every release can be counted. It refers to calls, which has to outlive the images below.
    auto deleter = [&calls](void* p) { calls.push_back(p); };

    { Image wrapped(ImageFormat::RGB24, {2, 2}, pixels, 0, deleter); }
    EXPECT_EQ(calls, std::vector<void*>{pixels}) << "destroyed";

    calls.clear();
    {
        Image wrapped(ImageFormat::RGB24, {2, 2}, pixels, 0, deleter);
        // Assigning over the image has to release the old plane at once. The check inside the
        // block sees that call, and the count after the block shows that the destructor does not
        // repeat it.
        wrapped = allocated(ImageFormat::Gray8, {1, 1});
        EXPECT_EQ(calls, std::vector<void*>{pixels}) << "move-assigned over";
    }
    EXPECT_EQ(calls.size(), 1u);

    calls.clear();
    {
        Image wrapped(ImageFormat::RGB24, {2, 2}, pixels, 0, deleter);
        // Same counts and a smaller shape: a wrapped plane is still never kept.
        wrapped.allocate(ImageFormat::Gray8, {1, 1}, 1, 1);
        EXPECT_EQ(calls, std::vector<void*>{pixels}) << "re-allocated";
        // The new 1-byte plane would fit into the 12 wrapped bytes, but writing there would use
        // memory that was just handed back to its deleter.
        EXPECT_NE(wrapped.getData(0, 0), pixels);
    }
    EXPECT_EQ(calls.size(), 1u);

    calls.clear();
    {
        Image wrapped(ImageFormat::RGB24, {2, 2}, pixels, 0, deleter);
        Image moved(std::move(wrapped));
        Image other = allocated(ImageFormat::Gray8, {1, 1});
        // After the swap, other holds the wrapped pixels together with their deleter, and moved
        // holds the 1 x 1 plane. The three images leave the block with one call between them, so
        // the duty to release follows the address.
        other.swap(moved);
        EXPECT_TRUE(calls.empty()) << "moving and swapping release nothing";
        EXPECT_EQ(other.getData(0, 0), pixels);
    }
    EXPECT_EQ(calls, std::vector<void*>{pixels});

    // A refused wrap drops the deleter without calling it.
    calls.clear();
    // The stride of 39 is below the 40 bytes a row needs. Since the constructor throws without
    // calling the deleter, the memory still belongs to the caller.
    EXPECT_NE(thrownText([&] { Image(ImageFormat::RGBA32, {10, 2}, pixels, 39, deleter); }), "<no exception>");
    EXPECT_TRUE(calls.empty());
}

// Memory wrapped without a deleter is never freed: the stack array below would make
// AddressSanitizer report a bad free.
TEST(ImageDeleter, WithoutDeleterTheMemoryIsNeverFreed)
{
    uint8_t pixels[12] = {1, 2, 3};
    {
        Image wrapped(ImageFormat::RGB24, {2, 2}, pixels, 0);
        // Covers each way a wrapped plane can be dropped: this assignment replaces the first one,
        // the allocate call below replaces the second, and the end of the block destroys the
        // image.
        wrapped = Image(ImageFormat::Gray8, {3, 1}, pixels + 4, 0);
        wrapped.allocate(ImageFormat::RGB24, {1, 1}, 1, 1);
    }
    EXPECT_EQ(pixels[2], 3);
}

// EXPECT_EXIT runs its block in a child process, so neither the exit nor the environment variable
// reaches other tests. The deleter throws when the image is destroyed at the end of that block. An
// exit code of 123 is demanded, so an abort through std::terminate would fail the test.
TEST(ImageDeleterDeathTest, AThrowingDeleterEndsTheProcessWith123)
{
    static uint8_t pixels[4];
    // Set in the death test's own fresh process, before it logs.
    EXPECT_EXIT(
        {
            VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
            Image wrapped(ImageFormat::Gray8, {4, 1}, pixels, 0, [](void*) { throw std::runtime_error("gone twice"); });
        },
        ::testing::ExitedWithCode(123), "Fatal error in Image Deleter: gone twice");
}

// Re-allocating to a larger shape with the same counts used to keep the smaller planes, so the
// new bytes were written past their end.
TEST(ImageAllocate, LargerShapeWithEqualCountsGetsPlanesLargeEnough)
{
    // Level 0 starts with 2 * 2 * 3 = 12 bytes and needs 64 * 32 * 4 = 8192 after the second call,
    // while the counts stay at 2 layers and 3 levels.
    Image image = allocated(ImageFormat::RGB24, {2, 2}, 2, 3);
    image.allocate(ImageFormat::RGBA32, {64, 32}, 2, 3);
    // Writes every byte the geometry promises, so a plane that is too small is overrun here, where
    // a memory checker can report it.
    for (uint64_t mip = 0; mip < 3; ++mip)
        for (uint64_t layer = 0; layer < 2; ++layer)
            std::memset(image.getData(layer, mip), 0xAB, image.bytesPerLayer(mip));
    EXPECT_EQ(image.getSize(2), (ImageSize{16, 8}));
    EXPECT_EQ(image.format(), ImageFormat::RGBA32);

    // Planes of 256 and 64 bytes: a shape whose level 0 fits while level 1 grows gets new
    // planes for every level.
    Image mixed = allocated(ImageFormat::RGBA32, {8, 8}, 1, 2);
    const auto before = planeAddresses(mixed);
    // Level 0 now needs 16 * 4 = 64 of its 256 bytes and level 1 needs 8 * 4 = 32 of its 64, so
    // both planes fit and stay.
    mixed.allocate(ImageFormat::RGBA32, {16, 1}, 1, 2);
    EXPECT_EQ(planeAddresses(mixed), before);
    // Level 0 needs 64 * 4 = 256 bytes and just fits, but level 1 is 1 x 32 and needs 128 where 64
    // are available.
    mixed.allocate(ImageFormat::RGBA32, {1, 64}, 1, 2);
    // An allocator may hand out a freed address again, so a changed address can be relied on only
    // if the old planes still exist while the new ones are made.
    EXPECT_NE(planeAddresses(mixed)[0], before[0]);
    EXPECT_NE(planeAddresses(mixed)[1], before[1]);
    for (uint64_t mip = 0; mip < 2; ++mip)
        std::memset(mixed.getData(0, mip), 0xCD, mixed.bytesPerLayer(mip));
}

TEST(ImageAllocate, SmallerShapeKeepsThePlanesAndTheirSizes)
{
    Image image = allocated(ImageFormat::RGBA32, {64, 64}, 2, 2);
    const auto planes = planeAddresses(image);
    // Needs 300 and 75 bytes, where the planes hold 16384 and 4096. Format and size change while
    // the addresses stay, so a plane can be larger than bytesPerLayer says.
    image.allocate(ImageFormat::RGB24, {10, 10}, 2, 2);
    EXPECT_EQ(planeAddresses(image), planes);
    EXPECT_EQ(image.format(), ImageFormat::RGB24);
    EXPECT_EQ(image.size(), (ImageSize{10, 10}));
    // The planes keep the size they were made with, so growing back within it keeps them too.
    image.allocate(ImageFormat::RGBA32, {64, 64}, 2, 2);
    // Had the smaller shape lowered the recorded plane sizes, this call would have made new
    // planes.
    EXPECT_EQ(planeAddresses(image), planes);
    // Other counts never keep planes.
    image.allocate(ImageFormat::RGBA32, {64, 64}, 1, 2);
    EXPECT_NE(planeAddresses(image)[0], planes[0]);
}

TEST(ImageCopy, DeepCompactCopyOfEveryPlane)
{
    uint8_t pixels[2 * 16];
    for (int i = 0; i < 32; ++i)
        pixels[i] = static_cast<uint8_t>(i);
    // Each row uses 9 of its 16 bytes. The copy is packed, so bytes 9 to 15 of the source are left
    // out and its second row starts with the value 16.
    Image strided(ImageFormat::RGB24, {3, 2}, pixels, 16);
    Image copy(strided);
    EXPECT_EQ(copy.stride(), 0u);
    EXPECT_EQ(copy.bytesPerRow(0), 9u);
    EXPECT_NE(copy.getData(0, 0), pixels);
    EXPECT_EQ(planeBytes(copy, 0, 0), VeyrTest::bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
    // Changing the source after the copy shows that the copy has its own bytes.
    pixels[0] = 99;
    EXPECT_EQ(copy.getData(0, 0)[0], 0);

    // The first byte of a plane is 5 + 31 * layer + 17 * mip, which is different for all 24
    // planes, so a copy that mixed up layers or levels would be noticed.
    Image levels = allocated(ImageFormat::DXT1, {16, 8}, 6, 4, 5);
    Image levelsCopy(levels);
    // The counts are asserted, not just expected, because getData in the loop throws for a plane
    // that does not exist.
    ASSERT_EQ(levelsCopy.numLayers(), 6u);
    ASSERT_EQ(levelsCopy.numMipmaps(), 4u);
    for (uint64_t layer = 0; layer < 6; ++layer)
        for (uint64_t mip = 0; mip < 4; ++mip)
            EXPECT_EQ(planeBytes(levelsCopy, layer, mip), planeBytes(levels, layer, mip)) << layer << " " << mip;

    // Copying the empty image asks allocate for zero layers.
    EXPECT_EQ(thrownText([] { Image empty; Image copyOfEmpty(empty); }),
              "Error allocating image data 1 0 1 ImageSize(0, 0): invalid number of layers");
}

TEST(ImageMove, TakesEverythingAndLeavesTheSourceEmpty)
{
    Image source = allocated(ImageFormat::BGRA32, {3, 3}, 2, 2);
    const auto planes = planeAddresses(source);
    Image target(std::move(source));
    // Reading the source after the move is intended: a moved-from image is in the defined empty
    // state and can be used again.
    EXPECT_TRUE(isEmptyImage(source));
    // Equal addresses mean that the planes changed owner without their pixels being copied.
    EXPECT_EQ(planeAddresses(target), planes);
    EXPECT_EQ(target.format(), ImageFormat::BGRA32);

    Image assigned = allocated(ImageFormat::Gray8, {1, 1});
    assigned = std::move(target);
    EXPECT_TRUE(isEmptyImage(target));
    EXPECT_EQ(planeAddresses(assigned), planes);

    Image& alias = assigned;
    // Moves the image onto itself. An assignment that released its own planes before taking the
    // other side's would lose them here.
    assigned = std::move(alias);
    EXPECT_EQ(planeAddresses(assigned), planes);

    uint8_t pixels[8] = {};
    Image wrapped(ImageFormat::Gray8, {4, 2}, pixels, 4);
    // Format, size, stride and planes have to change sides together: the stride of 4 is valid only
    // for the wrapped Gray8 pixels, and row addresses are computed from it.
    wrapped.swap(assigned);
    EXPECT_EQ(wrapped.format(), ImageFormat::BGRA32);
    EXPECT_EQ(planeAddresses(wrapped), planes);
    EXPECT_EQ(assigned.stride(), 4u);
    EXPECT_EQ(assigned.size(), (ImageSize{4, 2}));
    EXPECT_EQ(assigned.getData(0, 0), pixels);
}
