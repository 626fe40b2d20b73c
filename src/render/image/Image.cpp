// Image's shape: geometry of every level, plane allocation and release, wrapping the caller's
// memory, copy, move and swap.
#include "render/image/Image.h"

#include "common/Errors.h"
#include "common/ThrowStream.h"
#include "render/image/SizeArithmetic.h"

#include <algorithm>
#include <cstring>

namespace Veyr {

using Details::checkedMul;
using Details::ThrowStream;

namespace {

// Uninitialised on purpose: whoever asked for the plane overwrites it whole, and clearing
// tens of megabytes would only cost time.
std::unique_ptr<uint8_t[]> newPlane(uint64_t bytes)
{
    return std::unique_ptr<uint8_t[]>(new uint8_t[bytes]);
}

// The one release rule for a plane table: a deleter, when there is one, is given every plane;
// otherwise the planes are the image's own arrays. A deleter that throws leaves nothing sane
// to return to (the destructor cannot report it), so the process ends.
void releasePlanes(std::unique_ptr<uint8_t*[]> table, uint64_t count, Image::Deleter deleter) noexcept
{
    // Null in an empty image, and in one whose allocation threw before the table existed; count
    // may then be non-zero, so it must not be used.
    if (!table)
        return;
    // An entry is null when allocation stopped partway or the caller wrapped a null pointer; the
    // deleter is not called for it.
    for (uint64_t i = 0; i < count; ++i) {
        if (table[i] == nullptr)
            continue;
        if (deleter) {
            try {
                deleter(table[i]);
            } catch (...) {
                LogFatalException("Image Deleter");
            }
        } else {
            // Planes come from new[], so the array form of unique_ptr is needed to free them with
            // delete[].
            std::unique_ptr<uint8_t[]> owned(table[i]);
        }
    }
}

} // namespace

Image::Image(ImageFormat format, ImageSize size, void* pixels, uint64_t stride, Deleter deleter)
    : size_(size), stride_(stride), deleter_(std::move(deleter)), format_(format), numLayers_(1), numMipmaps_(1)
{
    // Only an explicit stride is checked: BGR24 at width 5 needs 15 bytes, so 16 is accepted and
    // 14 throws.
    if (stride_ != 0) {
        const uint64_t needed = usedRowBytes(format_, size_.width);
        if (stride_ < needed)
            ThrowStream("Invalid image size: ") << format_ << ' ' << size_.width << 'x' << size_.height << ' '
                                                << stride_ << ' ' << needed;
    }
    // An empty deleter would mark the plane as the image's own and releasePlanes would free the
    // caller's memory. The do-nothing function prevents that and also stops canKeepPlanes from
    // reusing the plane.
    if (!deleter_)
        deleter_ = [](void*) {};
    planes_ = std::make_unique<uint8_t*[]>(1);
    planes_[0] = static_cast<uint8_t*>(pixels);
}

Image::Image(const Image& other)
{
    // The new planes have stride 0, so a source with gaps between its rows is packed by the copy
    // below.
    allocate(other.format_, other.size_, other.numLayers_, other.numMipmaps_);
    for (uint64_t mip = 0; mip < numMipmaps_; ++mip) {
        const uint64_t rows = rowCount(mip);
        const uint64_t used = bytesUsedPerRow(mip);
        const uint64_t fromStride = other.bytesPerRow(mip);
        for (uint64_t layer = 0; layer < numLayers_; ++layer)
            copyRows(getData(layer, mip), used, other.getData(layer, mip), fromStride, used, rows);
    }
}

Image::Image(Image&& other) noexcept
{
    // The members already hold their defaults here, so the swap leaves the source empty.
    swap(other);
}

Image& Image::operator=(Image&& other) noexcept
{
    // The old planes end up in the temporary and are released with their own deleter when it goes
    // out of scope; the source is left empty.
    if (this != &other) {
        Image previous(std::move(other));
        swap(previous);
    }
    return *this;
}

Image::~Image()
{
    releasePlanes(std::move(planes_), numLayers_ * numMipmaps_, std::move(deleter_));
}

// Every field has to be exchanged: the counts, recorded sizes and deleter describe the planes they
// travel with. Moves and allocatePlanes both depend on this, so a new field belongs here too.
void Image::swap(Image& other) noexcept
{
    std::swap(planes_, other.planes_);
    std::swap(planeBytes_, other.planeBytes_);
    std::swap(size_, other.size_);
    std::swap(stride_, other.stride_);
    std::swap(deleter_, other.deleter_);
    std::swap(format_, other.format_);
    std::swap(numLayers_, other.numLayers_);
    std::swap(numMipmaps_, other.numMipmaps_);
}

void Image::allocate(ImageFormat format, ImageSize size, uint64_t numLayers, uint64_t numMipmaps)
{
    // allocatePlanes changes this image only once nothing more can throw; it is the handler that
    // empties it, so a failed call does not leave the earlier picture behind.
    try {
        allocatePlanes(format, size, numLayers, numMipmaps);
    } catch (...) {
        std::string cause = CurrentExceptionMessage();
        *this = Image();
        ThrowStream("Error allocating image data ") << format << ' ' << numLayers << ' ' << numMipmaps << ' ' << size
                                                    << ": " << cause;
    }
}

void Image::allocatePlanes(ImageFormat format, ImageSize size, uint64_t numLayers, uint64_t numMipmaps)
{
    if (numLayers == 0)
        ThrowStream("invalid number of layers");
    if (numMipmaps == 0)
        ThrowStream("invalid number of mipmaps");
    // The new shape is built in a separate image, whose destructor frees the planes made so far if
    // a later step throws.
    Image fresh;
    fresh.format_ = validate(format);
    fresh.size_ = size;
    fresh.numLayers_ = numLayers;
    fresh.numMipmaps_ = numMipmaps;
    const uint64_t count = checkedMul(numLayers, numMipmaps);
    // Only the description changes here. planeBytes_ keeps the allocated sizes, so after a smaller
    // picture a larger one can still fit in the same planes.
    if (canKeepPlanes(fresh)) {
        stride_ = 0;
        format_ = fresh.format_;
        size_ = size;
        return;
    }
    // make_unique fills the table with nulls, which lets releasePlanes skip entries not yet
    // allocated.
    fresh.planes_ = std::make_unique<uint8_t*[]>(count);
    fresh.planeBytes_ = std::make_unique<uint64_t[]>(count);
    for (uint64_t mip = 0; mip < numMipmaps; ++mip) {
        // For a 5 x 3 RGB24 picture the levels take 45, 6 and 3 bytes (5 x 3, 2 x 1, 1 x 1).
        const uint64_t bytes = fresh.bytesPerLayer(mip);
        for (uint64_t layer = 0; layer < numLayers; ++layer) {
            const uint64_t index = layer * numMipmaps + mip;
            fresh.planes_[index] = newPlane(bytes).release();
            fresh.planeBytes_[index] = bytes;
        }
    }
    // The previous planes go with `fresh`, released through their own deleter.
    swap(fresh);
}

// Reusing planes saves an allocation per plane for a picture of the same kind loaded again;
// a plane is kept only when the new shape fits in what was allocated for it.
bool Image::canKeepPlanes(const Image& shape) const
{
    // Wrapped memory has a deleter and no recorded sizes, so it is replaced and never written over
    // as a new picture.
    if (!planes_ || !planeBytes_ || deleter_ || numLayers_ != shape.numLayers_ || numMipmaps_ != shape.numMipmaps_)
        return false;
    for (uint64_t mip = 0; mip < numMipmaps_; ++mip) {
        // Bytes are compared, not sides: a 48-byte plane made for 4 x 4 RGB24 can take 4 x 3
        // RGBA32 (48) but not 4 x 4 RGBA32 (64).
        const uint64_t bytes = shape.bytesPerLayer(mip);
        for (uint64_t layer = 0; layer < numLayers_; ++layer)
            if (bytes > planeBytes_[layer * numMipmaps_ + mip])
                return false;
    }
    return true;
}

ImageFormat Image::validate(ImageFormat format)
{
    // Relies on DXT1 being the last enumerator; a format added after it would be refused until
    // this bound moves.
    if (static_cast<uint32_t>(format) > static_cast<uint32_t>(ImageFormat::DXT1))
        ThrowStream("invalid image format: ") << static_cast<uint32_t>(format);
    return format;
}

uint32_t Image::bitsPerPixel(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Gray8:
        return 8;
    case ImageFormat::RGB24:
    case ImageFormat::BGR24:
        return 24;
    case ImageFormat::RGBA32:
    case ImageFormat::BGRA32:
        return 32;
    // A block of 8 bytes covers 16 pixels: 64 / 16 = 4 bits.
    case ImageFormat::DXT1:
        return 4;
    }
    ThrowStream("invalid pixel format");
}

bool Image::isCompressed() const
{
    // Called only for its throw on an invalid format; the result is not needed.
    bitsPerPixel(format_);
    return format_ == ImageFormat::DXT1;
}

ImageSize Image::levelSize(ImageSize base, uint64_t mip)
{
    if (mip == 0)
        return base;
    // Shifting a 64-bit value by 64 or more is undefined, hence the separate case. Sides stop at
    // 1: 5 x 3 at level 2 is 1 x 1, not 1 x 0.
    auto shrink = [mip](uint64_t v) { return mip >= 64 ? uint64_t{1} : std::max<uint64_t>(1, v >> mip); };
    return {shrink(base.width), shrink(base.height)};
}

// DXT1 rows are rows of 4 x 4 blocks of 8 bytes each.
uint64_t Image::usedRowBytes(ImageFormat format, uint64_t width)
{
    // Rounds up without adding to width first, which could wrap: width 5 gives 2 blocks, 16 bytes.
    if (format == ImageFormat::DXT1)
        return checkedMul(width / 4 + (width % 4 != 0), 8);
    return checkedMul(bitsPerPixel(format), width) / 8;
}

uint64_t Image::planeRows(ImageFormat format, uint64_t height)
{
    // A partly filled block row still counts: height 5 gives 2 rows.
    if (format == ImageFormat::DXT1)
        return height / 4 + (height % 4 != 0);
    return height;
}

uint64_t Image::planeBytes(ImageFormat format, ImageSize levelSize)
{
    return checkedMul(planeRows(format, levelSize.height), usedRowBytes(format, levelSize.width));
}

ImageSize Image::getSize(uint64_t mip) const
{
    if (mip >= numMipmaps_)
        return {};
    return levelSize(size_, mip);
}

uint64_t Image::bytesUsedPerRow(uint64_t mip) const
{
    return usedRowBytes(format_, getSize(mip).width);
}

uint64_t Image::bytesPerRow(uint64_t mip) const
{
    const uint64_t used = bytesUsedPerRow(mip);
    // Only level 0 can have gaps between its rows; the stride says nothing about smaller levels.
    if (mip == 0 && stride_ != 0)
        return stride_;
    return used;
}

uint64_t Image::rowCount(uint64_t mip) const
{
    return planeRows(format_, getSize(mip).height);
}

uint64_t Image::bytesPerLayer(uint64_t mip) const
{
    // Gaps count, the one after the last row included: 2 rows with a stride of 16 give 32 bytes
    // even if each row uses 12.
    return checkedMul(rowCount(mip), bytesPerRow(mip));
}

uint8_t* Image::getData(uint64_t layer, uint64_t mip)
{
    // Casting const away is sound because this overload runs on a non-const image; the bounds
    // checks stay in one place.
    return const_cast<uint8_t*>(static_cast<const Image*>(this)->getData(layer, mip));
}

const uint8_t* Image::getData(uint64_t layer, uint64_t mip) const
{
    // An empty image has no layers, so this check also keeps the null table from being read.
    if (layer >= numLayers_)
        ThrowStream("Invalid layer ") << layer << " of " << numLayers_;
    if (mip >= numMipmaps_)
        ThrowStream("Invalid mip level") << mip << " of " << numMipmaps_;
    return planes_[layer * numMipmaps_ + mip];
}

uint8_t* Image::operator[](uint64_t index)
{
    return const_cast<uint8_t*>((*static_cast<const Image*>(this))[index]);
}

const uint8_t* Image::operator[](uint64_t index) const
{
    if (!planes_)
        ThrowStream("invalid image");
    // The bound follows the stride, so an index may fall in the gap between two rows.
    const uint64_t bound = bytesPerLayer(0);
    if (index >= bound)
        ThrowStream("out of bounds index: ") << index << " >= " << bound;
    return planes_[0] + index;
}

void Image::copyRows(uint8_t* to, uint64_t toStride, const uint8_t* from, uint64_t fromStride, uint64_t rowBytes,
                     uint64_t rows)
{
    // Returns before memcpy, which must not be given null pointers even for zero bytes.
    if (rowBytes == 0 || rows == 0)
        return;
    // With no gaps on either side the plane is one block. Otherwise only rowBytes of each row are
    // touched, leaving the gaps alone. Source and destination must not overlap.
    if (toStride == rowBytes && fromStride == rowBytes) {
        std::memcpy(to, from, checkedMul(rows, rowBytes));
        return;
    }
    for (uint64_t row = 0; row < rows; ++row)
        std::memcpy(to + row * toStride, from + row * fromStride, rowBytes);
}

} // namespace Veyr
