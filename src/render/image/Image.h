// Pictures in memory: the pixel formats, a picture's size, and Image, which owns (or borrows)
// one plane of pixels for every layer at every mip level and reads and writes picture files.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/MemBuf.h"
#include "common/TextBuilder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Veyr {

// Values outside 0 to 5 can be held (the underlying type is fixed) and are refused by every
// operation that needs the pixel layout.
enum class ImageFormat : uint32_t { Gray8 = 0, RGB24 = 1, BGR24 = 2, RGBA32 = 3, BGRA32 = 4, DXT1 = 5 };

// A size in pixels, or a position (width is x, height is y).
struct VEYR_EXPORT ImageSize {
    uint64_t width = 0;
    uint64_t height = 0;
};

inline bool operator==(const ImageSize& a, const ImageSize& b) { return a.width == b.width && a.height == b.height; }
inline bool operator!=(const ImageSize& a, const ImageSize& b) { return !(a == b); }

// One thread at a time; the const operations only read. Every failure throws a
// std::runtime_error (Details::ThrowStream); an operation that throws leaves the image as it was,
// except allocation and loading, which leave it empty.
//
// Three kinds, told apart by the deleter: owning (made by allocate, no deleter), wrapping (the
// caller's memory, released through the caller's deleter or never), and views made by
// subImageNoCopy, which borrow the source's memory and are valid only while it lives.
class VEYR_EXPORT Image {
public:
    // Called once per wrapped plane when the image lets it go; it must not throw (a throwing
    // deleter ends the process).
    using Deleter = std::function<void(void*)>;

    Image() = default;
    // One layer, one level whose plane is pixels. A stride of 0 means compact rows and skips
    // every check; a non-zero stride smaller than a row throws "Invalid image size: ...".
    // On a throw the deleter is dropped without being called.
    Image(ImageFormat format, ImageSize size, void* pixels, uint64_t stride, Deleter deleter = {});
    // A deep copy into owned, compact planes.
    Image(const Image& other);
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    Image& operator=(const Image&) = delete;
    ~Image();
    void swap(Image& other) noexcept;

    // Uninitialised owned planes of that shape. Planes of the same counts are kept when none of
    // them would grow. Throws "Error allocating image data <format> <layers> <levels> <size>: "
    // + the cause, leaving the image empty.
    void allocate(ImageFormat format, ImageSize size, uint64_t numLayers, uint64_t numMipmaps);

    // The format, when it is one of the six; else throws "invalid image format: <n>".
    static ImageFormat validate(ImageFormat format);
    static uint32_t bitsPerPixel(ImageFormat format);
    bool isCompressed() const;

    // Geometry of one mip level; a level at or beyond numMipmaps has size 0 x 0 and no bytes.
    // Level 0 rows are `stride` apart when it is set; every other level is compact.
    ImageSize getSize(uint64_t mip) const;
    uint64_t bytesPerRow(uint64_t mip) const;
    uint64_t bytesUsedPerRow(uint64_t mip) const;
    // Rows of a plane: the height, or the rows of 4 x 4 blocks of a compressed format.
    uint64_t rowCount(uint64_t mip) const;
    uint64_t bytesPerLayer(uint64_t mip) const;

    ImageFormat format() const { return format_; }
    ImageSize size() const { return size_; }
    uint64_t stride() const { return stride_; }
    uint64_t numLayers() const { return numLayers_; }
    uint64_t numMipmaps() const { return numMipmaps_; }
    // False for the empty image (default, moved from, or after a failed allocation or load).
    bool holdsPixels() const { return planes_ != nullptr; }

    uint8_t* getData(uint64_t layer, uint64_t mip);
    const uint8_t* getData(uint64_t layer, uint64_t mip) const;
    // The byte at index of the plane of layer 0, level 0, checked against that plane's size.
    uint8_t* operator[](uint64_t index);
    const uint8_t* operator[](uint64_t index) const;

    // A new owning image; throws "Unable to convert image(<from>) to format <to>: " + cause.
    Image convertToFormat(ImageFormat format) const;
    // Relabels pixels of the same size (RGB24 and BGR24, RGBA32 and BGRA32).
    void reinterpretToFormat(ImageFormat format);
    // The rectangle copied into output (given one level and this image's layers), or into a new
    // image. Uncompressed single-level images only.
    void subImageWithCopy(ImageSize offset, ImageSize size, Image& output) const;
    Image subImageWithCopy(ImageSize offset, ImageSize size) const;
    // A view of the rectangle on layer 0; it shares this image's memory and never frees it.
    Image subImageNoCopy(ImageSize offset, ImageSize size);
    // Turns every plane upside down; DXT1 images are left as they are.
    void flip();
    // A hex dump of every plane, logged as one Debug message.
    void debugPrint() const;

    // Picture files (PNG, DDS, BMP), chosen by signature. load throws on any failure; tryLoad
    // returns false for a missing or unreadable file and for bytes of no known format. A failed
    // load leaves the image empty.
    void load(const std::string& path);
    void load(MemBuf<const uint8_t> data);
    bool tryLoad(const std::string& path);
    bool tryLoad(MemBuf<const uint8_t> data);
    bool determineFormatAndLoad(MemBuf<const uint8_t> data, bool errorIfUnknown);
    void loadPng(MemBuf<const uint8_t> data);
    void loadDDS(MemBuf<const uint8_t> data);
    void loadBmp(MemBuf<const uint8_t> data);

    // Layer 0, level 0 as a 24-bit BMP with packed rows (converted from RGB24 when needed);
    // ALLOW_TOP_DOWN_BITMAP is read at every call. Into a block (which must be large enough),
    // into the given vector (resized to exactly the file), or into a file. A picture without rows
    // is refused: no BMP describes one.
    void writeBitmap(MemBuf<uint8_t> out) const;
    std::vector<uint8_t> writeBitmap(std::vector<uint8_t>&& buffer) const;
    void writeBitmap(const std::string& path) const;

private:
    static ImageSize levelSize(ImageSize base, uint64_t mip);
    static uint64_t usedRowBytes(ImageFormat format, uint64_t width);
    static uint64_t planeRows(ImageFormat format, uint64_t height);
    static uint64_t planeBytes(ImageFormat format, ImageSize levelSize);
    static void copyRows(uint8_t* to, uint64_t toStride, const uint8_t* from, uint64_t fromStride, uint64_t rowBytes,
                         uint64_t rows);

    void allocatePlanes(ImageFormat format, ImageSize size, uint64_t numLayers, uint64_t numMipmaps);
    bool canKeepPlanes(const Image& shape) const;
    void checkRectangle(ImageSize offset, ImageSize size) const;
    static uint64_t bitmapBytes(ImageSize size);
    void writeBgrBitmap(MemBuf<uint8_t> out, bool topDown) const;

    // Entry l * numMipmaps + m is the plane of layer l at level m; null in the empty image.
    std::unique_ptr<uint8_t*[]> planes_;
    // The allocated size of each owned plane, so that allocate knows which planes it may keep;
    // null unless the image owns its planes.
    std::unique_ptr<uint64_t[]> planeBytes_;
    ImageSize size_;
    uint64_t stride_ = 0;
    Deleter deleter_;
    ImageFormat format_ = ImageFormat::RGB24;
    uint64_t numLayers_ = 0;
    uint64_t numMipmaps_ = 1;
};

VEYR_EXPORT std::string to_string(const ImageSize& size);

// The log and error forms: "ImageSize(640, 480)", "Image(3, ImageSize(2, 2), 1)", and a format
// as its number.
VEYR_EXPORT void append(Details::TextBuilder& b, const ImageSize& size);
VEYR_EXPORT void append(Details::TextBuilder& b, const Image& image);
VEYR_EXPORT void append(Details::TextBuilder& b, ImageFormat format);

} // namespace Veyr
