// Loading by signature: which reader the first bytes choose, and how load and tryLoad, from a
// file or from memory, wrap failures and leave the image.
#include "render/image/Image.h"

#include "render/image/ImageFixtures.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Veyr;
using VeyrTest::allocated;
using VeyrTest::isEmptyImage;
using VeyrTest::planeBytes;
using VeyrTest::thrownText;

namespace {

// Pointer and length are passed separately, so zero bytes inside the string, common in a bitmap
// header, count as data. The pointer is the string's own buffer: a temporary string may be passed
// only when the load happens in the same full expression.
MemBuf<const uint8_t> memOf(const std::string& file)
{
    return MemBuf<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), file.size());
}

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is returned. Binary mode keeps line feed bytes in the picture data unchanged on
// every platform.
std::string writeFile(const VeyrTest::TempHome& dir, const std::string& name, const std::string& bytes)
{
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A 2 x 1 picture with the given stored pixels, 24 bits, top row first.
std::string bitmap2x1(const std::string& pixels)
{
    // Stride 0 means packed rows, so the string has to bring 2 * 3 = 6 bytes. The image is given
    // no deleter and therefore never frees the string's buffer.
    Image image(ImageFormat::BGR24, {2, 1}, const_cast<char*>(pixels.data()), 0);
    std::vector<uint8_t> file = image.writeBitmap(std::vector<uint8_t>());
    return std::string(file.begin(), file.end());
}

} // namespace

TEST(ImageLoad, SignaturesNeedAByteAfterThem)
{
    // These 8 bytes are the complete PNG signature, so the table can test the signature alone and
    // the signature with one byte after it.
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    struct Case {
        std::string bytes;
        std::string expected; // the cause of "Unable to load image (<n> bytes): "
    } cases[] = {
        {"", "Unknown image format"},
        {png, "Unknown image format"},
        {png + "x", "png load error: too much data requested"},
        {"DDS ", "Unknown image format"},
        {"DDS x", "truncated header"},
        {"BM", "Unknown image format"},
        {"BMx", "Bitmap is too small for header: 3"},
        {"GIF89a", "Unknown image format"},
        {"DD", "Unknown image format"},
    };
    for (const auto& c : cases) {
        // Starting with real pixels makes an emptied image distinguishable from an untouched one.
        Image image = allocated(ImageFormat::RGBA32, {2, 2});
        const bool known = c.expected != "Unknown image format";
        // tryLoad returns false only for an unrecognised block; once a reader is chosen, its
        // failure is thrown. "BM" gives false, while "BMx" throws with the prefix "Image::tryLoad
        // (3 bytes): ".
        if (known)
            EXPECT_EQ(thrownText([&] { image.tryLoad(memOf(c.bytes)); }),
                      "Image::tryLoad (" + std::to_string(c.bytes.size()) + " bytes): " + c.expected);
        else
            EXPECT_FALSE(image.tryLoad(memOf(c.bytes))) << c.bytes;
        EXPECT_EQ(isEmptyImage(image), known) << "a refused block leaves the image as it was: " << c.bytes;

        // load has no quiet refusal: an unknown signature throws too, and it empties the image
        // like any other failure.
        Image loaded = allocated(ImageFormat::RGBA32, {2, 2});
        EXPECT_EQ(thrownText([&] { loaded.load(memOf(c.bytes)); }),
                  "Unable to load image (" + std::to_string(c.bytes.size()) + " bytes): " + c.expected);
        EXPECT_TRUE(isEmptyImage(loaded)) << c.bytes;
        // The inner call reports the bare cause; the prefix with the byte count is added by load
        // and tryLoad.
        EXPECT_EQ(thrownText([&] { loaded.determineFormatAndLoad(memOf(c.bytes), true); }), c.expected);
    }
}

TEST(ImageLoad, FilesByPath)
{
    VeyrTest::TempHome dir;
    const std::string picture = writeFile(dir, "picture.png", bitmap2x1("abcdef")); // a name says nothing
    const std::string empty = writeFile(dir, "empty.bmp", "");
    const std::string missing = dir.path() + "/missing.bmp";

    Image image = allocated(ImageFormat::RGBA32, {2, 2});
    EXPECT_FALSE(image.tryLoad(missing));
    EXPECT_FALSE(image.tryLoad(empty));
    EXPECT_EQ(image.size(), (ImageSize{2, 2})) << "untouched";

    EXPECT_TRUE(image.tryLoad(picture));
    EXPECT_EQ(image.format(), ImageFormat::BGR24);
    EXPECT_EQ(planeBytes(image, 0, 0), VeyrTest::bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
    // Emptied first, so that the check after load cannot pass on the pixels tryLoad left behind.
    image = Image();
    image.load(picture);
    EXPECT_EQ(planeBytes(image, 0, 0), VeyrTest::bytes({'a', 'b', 'c', 'd', 'e', 'f'}));

    const std::string missingText = thrownText([&] { image.load(missing); });
    // rfind with position 0 is a prefix test. Only the start is compared, since what follows
    // "open: " is the reason the open failed.
    EXPECT_EQ(missingText.rfind("Unable to load image " + missing + ": open: ", 0), 0u) << missingText;
    EXPECT_TRUE(isEmptyImage(image));
    image = allocated(ImageFormat::RGBA32, {2, 2});
    EXPECT_EQ(thrownText([&] { image.load(empty); }), "Unable to load image " + empty + ": Unknown image format");
    EXPECT_TRUE(isEmptyImage(image));

    // 62 bytes get past the header length check that stops "BMx", and the zero filling then fails
    // as a plane count of 0.
    const std::string broken = writeFile(dir, "broken", "BM" + std::string(60, '\0'));
    image = allocated(ImageFormat::RGBA32, {2, 2});
    // tryLoad by path carries both its own prefix and that of the in-memory tryLoad, whereas load
    // by path shows a single one.
    EXPECT_EQ(thrownText([&] { image.tryLoad(broken); }),
              "Image::tryLoad " + broken + ": Image::tryLoad (62 bytes): Invalid number of planes: 0");
    EXPECT_TRUE(isEmptyImage(image));
    image = allocated(ImageFormat::RGBA32, {2, 2});
    EXPECT_EQ(thrownText([&] { image.load(broken); }),
              "Unable to load image " + broken + ": Invalid number of planes: 0");
    EXPECT_TRUE(isEmptyImage(image));
}

TEST(ImageLoad, ASuccessfulLoadReplacesWhateverTheImageHeld)
{
    uint8_t pixels[12] = {};
    // Declared before the image because the deleter holds a reference to it and may still run in
    // the image's destructor.
    std::vector<void*> released;
    Image image(ImageFormat::RGBA32, {3, 1}, pixels, 0, [&released](void* p) { released.push_back(p); });
    image.load(memOf(bitmap2x1("uvwxyz")));
    // Checked while the image is still alive, so the one call comes from the load and not from
    // destruction.
    EXPECT_EQ(released, std::vector<void*>{pixels});
    EXPECT_EQ(image.format(), ImageFormat::BGR24);
    EXPECT_EQ(image.stride(), 0u);
    EXPECT_EQ(planeBytes(image, 0, 0), VeyrTest::bytes({'u', 'v', 'w', 'x', 'y', 'z'}));
}
