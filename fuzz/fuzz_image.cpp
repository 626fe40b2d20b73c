// Fuzzes picture files: the input is a PNG, DDS or BMP file (or anything) loaded from memory by
// tryLoad and load, which must agree. A loaded picture then goes through the geometry of every
// level, every conversion, flipping, both rectangle operations and the BMP writer, whose file
// must read back with the same pixels. The rectangle and the writer's row order come from the
// last 34 bytes of the input, which no reader looks at once the picture has loaded.
#include "FuzzSupport.h"

#include "render/image/Image.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace Veyr;
using VeyrFuzz::check;

namespace {

// Runs f and turns its outcome into text: the message of a std::runtime_error, or an empty string
// when f returns normally. Callers therefore read an empty result as success. An exception of
// another kind is not caught here and leaves the function.
std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare clamps the count to the length of text, so a text shorter than the prefix compares
    // unequal instead of throwing.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Rows of bytes in a plane, not of pixels. DXT1 stores blocks of 4 x 4 pixels, so a row of blocks
// covers four pixel rows, rounded up: height 5 gives (5 + 3) / 4 = 2, and height 0 gives 0.
uint64_t rowsOf(const Image& image, uint64_t mip)
{
    const uint64_t height = image.getSize(mip).height;
    return image.format() == ImageFormat::DXT1 ? (height + 3) / 4 : height;
}

// Loaded and converted pictures have compact planes, so whole planes compare at once.
bool samePixels(const Image& a, const Image& b)
{
    // These tests must come before the loops, which use the layer and level counts of a to index b
    // as well.
    if (a.format() != b.format() || a.size() != b.size() || a.numLayers() != b.numLayers()
        || a.numMipmaps() != b.numMipmaps())
        return false;
    // The plane sizes are compared before the bytes, so memcmp never runs with a length that holds
    // for a alone.
    for (uint64_t layer = 0; layer < a.numLayers(); ++layer)
        for (uint64_t mip = 0; mip < a.numMipmaps(); ++mip)
            if (a.bytesPerLayer(mip) != b.bytesPerLayer(mip)
                || std::memcmp(a.getData(layer, mip), b.getData(layer, mip), a.bytesPerLayer(mip)) != 0)
                return false;
    return true;
}

void checkGeometry(const Image& image)
{
    check(image.stride() == 0, "loaded pictures have compact rows");
    // Starts as level 0 itself, so the first pass compares that level with itself and passes.
    ImageSize previous = image.getSize(0);
    for (uint64_t mip = 0; mip < image.numMipmaps(); ++mip) {
        const ImageSize size = image.getSize(mip);
        check(size.width <= previous.width && size.height <= previous.height, "levels do not grow");
        // Level 0 may be empty in either dimension, but halving must stop at 1 for the levels that
        // follow.
        check(mip == 0 || (size.width >= 1 && size.height >= 1), "levels after the first are at least 1 x 1");
        check(image.bytesPerRow(mip) == image.bytesUsedPerRow(mip), "compact rows");
        check(image.bytesPerLayer(mip) == rowsOf(image, mip) * image.bytesPerRow(mip), "plane bytes");
        for (uint64_t layer = 0; layer < image.numLayers(); ++layer) {
            const uint64_t bytes = image.bytesPerLayer(mip);
            const uint8_t* plane = image.getData(layer, mip);
            if (bytes != 0) {
                // Reading both ends of the plane makes a plane shorter than bytesPerLayer show up
                // as a bad memory access. The volatile variable keeps the compiler from dropping
                // the reads.
                volatile uint8_t touch = plane[0];
                touch = plane[bytes - 1];
                (void)touch;
            }
        }
        previous = size;
    }
    check(image.getSize(image.numMipmaps()) == ImageSize{}, "no level beyond the count");
    check(image.bytesPerLayer(image.numMipmaps()) == 0, "no bytes beyond the count");
    // The index operator counts bytes within the first plane. For a compact 2 x 2 RGB24 picture
    // bound is 12: index 11 must give the last byte, and index 12 must fail with "out of bounds
    // index: 12 >= 12". An empty plane skips the first test, because bound - 1 would wrap around.
    const uint64_t bound = image.bytesPerLayer(0);
    if (bound != 0)
        check(image[bound - 1] == image.getData(0, 0) + bound - 1, "the last byte of the first plane");
    const std::string outOfBounds = "out of bounds index: " + std::to_string(bound) + " >= " + std::to_string(bound);
    check(errorOf([&] { image[bound]; }) == outOfBounds, "the byte after the first plane is refused");
}

// The bytes a conversion must give for one pixel, or false when the pair is not converted.
bool expectedPixel(ImageFormat from, ImageFormat to, const uint8_t* in, uint8_t* out)
{
    using F = ImageFormat;
    const bool fromRgbOrder = from == F::RGB24 || from == F::RGBA32;
    const bool toRgbOrder = to == F::RGB24 || to == F::RGBA32;
    const bool from24 = from == F::RGB24 || from == F::BGR24;
    const bool from32 = from == F::RGBA32 || from == F::BGRA32;
    const bool to24 = to == F::RGB24 || to == F::BGR24;
    const bool to32 = to == F::RGBA32 || to == F::BGRA32;
    // 24-bit formats convert to 24 or 32 bits, and 32-bit formats to 32 bits only, so dropping
    // alpha counts as unsupported. When the pair is refused, out is left unwritten.
    if (!(from24 && (to24 || to32)) && !(from32 && to32))
        return false;
    // Red and blue trade places when the two byte orders differ. RGB24 bytes 10, 20, 30 become 30,
    // 20, 10, 255 in BGRA32, where the 255 is the opaque alpha a 24-bit source lacks.
    const bool swap = fromRgbOrder != toRgbOrder;
    out[0] = swap ? in[2] : in[0];
    out[1] = in[1];
    out[2] = swap ? in[0] : in[2];
    if (to32)
        out[3] = from32 ? in[3] : 255;
    return true;
}

// Tries the picture against target numbers 0 to 6 and compares each result with expectedPixel,
// which serves both as the list of allowed pairs and as the reference for the bytes.
void checkConversions(const Image& image)
{
    for (uint32_t t = 0; t < 7; ++t) {
        const auto to = static_cast<ImageFormat>(t);
        Image converted;
        // If the conversion throws, the assignment does not happen and converted stays empty, so
        // it is read only after the error has been checked.
        const std::string error = errorOf([&] { converted = image.convertToFormat(to); });
        if (to == image.format()) {
            check(error.empty() && samePixels(converted, image), "a conversion to the same format copies");
            continue;
        }
        // A dummy pixel, used just to ask whether the pair is allowed. It has four bytes because a
        // 32-bit source also has its alpha read.
        uint8_t probe[4] = {};
        const uint8_t zero[4] = {};
        if (!expectedPixel(image.format(), to, zero, probe)) {
            check(error == "Unable to convert image(" + std::to_string(static_cast<uint32_t>(image.format()))
                               + ") to format " + std::to_string(t) + ": Unsupported conversion",
                  "other pairs are refused");
            continue;
        }
        check(error.empty(), "allowed pairs convert");
        const uint32_t fromBytes = Image::bitsPerPixel(image.format()) / 8;
        const uint32_t toBytes = Image::bitsPerPixel(to) / 8;
        for (uint64_t layer = 0; layer < image.numLayers(); ++layer) {
            for (uint64_t mip = 0; mip < image.numMipmaps(); ++mip) {
                const ImageSize size = image.getSize(mip);
                const uint64_t pixels = size.width * size.height;
                const uint8_t* in = image.getData(layer, mip);
                const uint8_t* out = converted.getData(layer, mip);
                // One running index covers a whole plane because compact rows have no padding
                // between them. From RGB24 to RGBA32, pixel 2 is read at byte 6 and compared at
                // byte 8.
                for (uint64_t i = 0; i < pixels; ++i) {
                    uint8_t expected[4];
                    expectedPixel(image.format(), to, in + i * fromBytes, expected);
                    check(std::memcmp(out + i * toBytes, expected, toBytes) == 0, "converted pixels");
                }
            }
        }
    }
}

void checkFlip(const Image& image)
{
    // Flipping works in place, so it is done on a copy and the original stays as the reference.
    // The copy must have its own pixels, or the flip would change both.
    Image flipped(image);
    flipped.flip();
    for (uint64_t layer = 0; layer < image.numLayers(); ++layer) {
        for (uint64_t mip = 0; mip < image.numMipmaps(); ++mip) {
            const uint64_t rows = rowsOf(image, mip);
            const uint64_t row = image.bytesPerRow(mip);
            // A DXT1 row holds blocks, and turning the picture over also changes the bytes inside
            // them, so plain row comparison does not apply. That format is covered by the double
            // flip below.
            if (image.format() == ImageFormat::DXT1 || row == 0)
                continue;
            const uint8_t* original = image.getData(layer, mip);
            // Row r must now hold the former row rows - 1 - r: with three rows, 0 and 2 trade
            // places and 1 stays.
            for (uint64_t r = 0; r < rows; ++r)
                check(std::memcmp(flipped.getData(layer, mip) + r * row, original + (rows - 1 - r) * row, row) == 0,
                      "flipped rows");
        }
    }
    flipped.flip();
    check(samePixels(flipped, image), "flipping twice restores the picture");
}

void checkRectangles(Image& image, VeyrFuzz::Input& tail)
{
    const uint8_t raw = tail.byte();
    const ImageSize dims = image.size();
    // Draws one coordinate. With its bit set in raw, the full 64-bit number is used, to reach
    // overflow cases. Otherwise it is reduced to 0 through dim + 1, so a dimension of 4 gives 0 to
    // 5: values that fit, the exact edge and one beyond. Adding 2 also keeps the divisor from
    // being zero for an empty dimension.
    auto pick = [&](int bit, uint64_t dim) {
        const uint64_t v = static_cast<uint64_t>(tail.u32()) | (static_cast<uint64_t>(tail.u32()) << 32);
        return (raw >> bit) & 1 ? v : v % (dim + 2);
    };
    const ImageSize offset{pick(0, dims.width), pick(1, dims.height)};
    const ImageSize size{pick(2, dims.width), pick(3, dims.height)};

    // The order of these tests is the order in which the library must report problems, so a
    // rectangle wrong in both directions is refused for its height. The size is tested first so
    // that the subtraction cannot wrap, and offset plus size is never computed, as it could
    // overflow. With height 4, size 3 and offset 2, 2 > 4 - 3 refuses it.
    std::string expected;
    if (image.format() == ImageFormat::DXT1)
        expected = "compressed textures not supported";
    else if (image.numMipmaps() > 1)
        expected = "mipmaps not supported";
    else if (size.height > dims.height || offset.height > dims.height - size.height)
        expected = "invalid y size";
    else if (size.width > dims.width || offset.width > dims.width - size.width)
        expected = "invalid x size";

    Image copy;
    const std::string copyError = errorOf([&] { image.subImageWithCopy(offset, size, copy); });
    Image view;
    const std::string viewError = errorOf([&] { view = image.subImageNoCopy(offset, size); });
    check(copyError == expected, "the copied rectangle is refused exactly when it does not fit");
    // subImageNoCopy wraps the cause in a message naming both arguments, while subImageWithCopy
    // gives the bare cause.
    check(viewError == (expected.empty() ? "" : "subImageNoCopy(" + to_string(offset) + ", " + to_string(size)
                                                   + ") failed: " + expected),
          "the shared rectangle is refused exactly when it does not fit");
    if (!expected.empty())
        return;
    // The copy takes the rectangle from every layer, whereas the view covers layer 0 alone.
    check(copy.numLayers() == image.numLayers() && view.numLayers() == 1, "layers of the rectangles");
    const uint64_t pixel = Image::bitsPerPixel(image.format()) / 8;
    const uint64_t rowBytes = size.width * pixel;
    if (rowBytes == 0)
        return;
    const uint64_t stride = image.bytesPerRow(0);
    for (uint64_t layer = 0; layer < image.numLayers(); ++layer) {
        // Top left corner of the rectangle in the source. In an RGB24 picture 10 pixels wide,
        // stride is 30, so an offset of 2 across and 1 down starts at byte 30 + 6 = 36.
        const uint8_t* from = image.getData(layer, 0) + offset.height * stride + offset.width * pixel;
        for (uint64_t r = 0; r < size.height; ++r) {
            check(std::memcmp(copy.getData(layer, 0) + r * rowBytes, from + r * stride, rowBytes) == 0,
                  "copied rectangle rows");
            // Compares addresses, not contents: the view must point into the picture's own memory
            // and step by the source's row length.
            if (layer == 0)
                check(view.getData(0, 0) + r * view.bytesPerRow(0) == from + r * stride, "the view shows layer 0");
        }
    }
}

void checkBitmapRoundTrip(const Image& image, bool topDown)
{
    ::setenv("VEYR_ALLOW_TOP_DOWN_BITMAP", topDown ? "true" : "false", 1);
    // The row order setting is written for both values of topDown before this point, so none
    // carries over from an earlier input.
    std::vector<uint8_t> file;
    const std::string error = errorOf([&] { file = image.writeBitmap(std::vector<uint8_t>()); });
    const ImageFormat format = image.format();
    if (format != ImageFormat::RGB24 && format != ImageFormat::BGR24) {
        check(startsWith(error, "Unable to convert image("), "only RGB24 and BGR24 pictures are written");
        return;
    }
    // The height field of a bitmap header is a signed 32-bit number, so this is the largest height
    // it can hold.
    if (image.size().height > 0x7FFFFFFF) {
        check(startsWith(error, "size overflow: a bitmap cannot hold "),
              "a picture too tall for the header is refused");
        return;
    }
    check(error.empty(), "RGB24 and BGR24 pictures are written");
    Image back;
    check(errorOf([&] { back.load(MemBuf<const uint8_t>(file.data(), file.size())); }).empty(),
          "a written bitmap loads");
    // The reader gives BGR24, and samePixels also compares formats, so an RGB24 picture is
    // converted before the comparison.
    const Image bgr = image.convertToFormat(ImageFormat::BGR24);
    check(samePixels(back, bgr), "a written bitmap reads back with the same pixels");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VeyrFuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input is passed as a null pointer with length 0.
    const MemBuf<const uint8_t> file(size ? data : nullptr, size);
    const std::string length = "(" + std::to_string(size) + " bytes): ";

    // Two separate images, so that neither call can lean on what the other left behind.
    Image tried;
    bool recognised = false;
    const std::string tryError = errorOf([&] { recognised = tried.tryLoad(file); });
    Image loaded;
    const std::string loadError = errorOf([&] { loaded.load(file); });

    // Three outcomes are possible: tryLoad throws for a file it cannot finish, returns false for
    // bytes of no known format, or returns true. load has to throw in the first two.
    if (!tryError.empty()) {
        check(startsWith(tryError, "Image::tryLoad " + length), "tryLoad wraps its failures");
        // Swaps one wrapper for the other and keeps the cause: for 5 bytes, "Image::tryLoad (5
        // bytes): X" must match "Unable to load image (5 bytes): X".
        check(loadError == "Unable to load image " + length + tryError.substr(("Image::tryLoad " + length).size()),
              "load fails with the same cause");
        check(!tried.holdsPixels() && !loaded.holdsPixels(), "a failed load leaves the image empty");
        return 0;
    }
    if (!recognised) {
        check(loadError == "Unable to load image " + length + "Unknown image format", "unknown bytes");
        check(!tried.holdsPixels() && !loaded.holdsPixels(), "unknown bytes load nothing");
        return 0;
    }
    check(loadError.empty(), "load succeeds where tryLoad does");
    check(samePixels(tried, loaded), "tryLoad and load give the same picture");

    // 34 bytes are one for the row order, one for the flag bits of the rectangle and four
    // coordinates of 8 bytes. A shorter input is used whole.
    const size_t tailLength = size < 34 ? size : 34;
    VeyrFuzz::Input tail(data + size - tailLength, tailLength);
    const bool topDown = tail.byte() & 1;
    // Geometry goes first because the later checks walk the planes by the row and plane sizes it
    // confirms.
    checkGeometry(loaded);
    checkConversions(loaded);
    checkFlip(loaded);
    checkRectangles(loaded, tail);
    checkBitmapRoundTrip(loaded, topDown);
    return 0;
}
