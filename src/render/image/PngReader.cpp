// PNG pictures through libpng, decoded straight into the image's plane.
//
// libpng reports errors by longjmp. Every call into it therefore runs in one of the small
// functions below, which set the jump point and hold nothing with a destructor; the error
// callback keeps the message in plain memory and jumps, and the message becomes a C++
// exception only after libpng has returned. No C++ exception ever crosses libpng's frames.
#include "render/image/Image.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Veyr {

using Details::ThrowStream;

namespace {

constexpr png_uint_32 kLargestSide = 4096;

// What the callbacks reach through libpng's io and error pointers: the read cursor and the
// message of the error that stopped libpng. Plain data, so that a jump past it skips nothing.
struct PngContext {
    const uint8_t* next;
    size_t left;
    char message[256];
};

struct PngHeader {
    png_uint_32 width;
    png_uint_32 height;
    int colorType;
    int bitDepth;
};

[[noreturn]] void onError(png_structp png, png_const_charp message)
{
    if (auto* context = static_cast<PngContext*>(png_get_error_ptr(png)))
        std::snprintf(context->message, sizeof context->message, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp message)
{
    try {
        Log(LogLevel::Warning) << "libpng: " << (message ? message : "");
    } catch (...) {
        // A warning that cannot be logged is dropped: nothing may unwind into libpng.
    }
}

void onRead(png_structp png, png_bytep out, size_t count)
{
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    if (!context)
        png_error(png, "unable to get data ptr");
    if (count > context->left)
        png_error(png, "too much data requested");
    std::memcpy(out, context->next, count);
    context->next += count;
    context->left -= count;
}

// The three steps that call into libpng; each returns false when libpng stopped with an error,
// whose text is then in the context.

bool readHeader(png_structp png, png_infop info, PngContext* context, PngHeader* header)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_sig_bytes(png, 8);
    png_set_read_fn(png, context, onRead);
    png_read_info(png, info);
    header->width = png_get_image_width(png, info);
    header->height = png_get_image_height(png, info);
    header->colorType = png_get_color_type(png, info);
    header->bitDepth = png_get_bit_depth(png, info);
    return true;
}

// Palette to RGB (with alpha exactly when there is a transparency chunk), 16 bits to 8, and
// grey with alpha to RGB with alpha. A transparency chunk of a grey or RGB picture is ignored.
bool setTransforms(png_structp png, png_infop info, const PngHeader* header, int* alpha)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    if (header->colorType & PNG_COLOR_MASK_PALETTE) {
        png_set_palette_to_rgb(png);
        png_bytep transAlpha = nullptr;
        int numTrans = 0;
        png_color_16p transColor = nullptr;
        *alpha = (png_get_tRNS(png, info, &transAlpha, &numTrans, &transColor) & PNG_INFO_tRNS) != 0;
    } else {
        *alpha = (header->colorType & PNG_COLOR_MASK_ALPHA) != 0;
    }
    if (header->bitDepth == 16)
        png_set_strip_16(png);
    if (!(header->colorType & PNG_COLOR_MASK_COLOR) && *alpha)
        png_set_gray_to_rgb(png);
    return true;
}

bool readRows(png_structp png, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    return true;
}

// Owns libpng's read and info structures for one decode.
class PngReadStructs {
public:
    explicit PngReadStructs(PngContext* context)
        : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, context, onError, onWarning))
    {
    }
    ~PngReadStructs() { png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr); }
    PngReadStructs(const PngReadStructs&) = delete;
    PngReadStructs& operator=(const PngReadStructs&) = delete;

    png_structp png() const { return png_; }
    png_infop info() const { return info_; }
    bool createInfo() { return (info_ = png_create_info_struct(png_)) != nullptr; }

private:
    png_structp png_;
    png_infop info_ = nullptr;
};

ImageFormat formatOf(const PngHeader& header, bool alpha)
{
    if (header.colorType & PNG_COLOR_MASK_COLOR)
        return alpha ? ImageFormat::RGBA32 : ImageFormat::RGB24;
    return alpha ? ImageFormat::RGBA32 : ImageFormat::Gray8;
}

} // namespace

void Image::loadPng(MemBuf<const uint8_t> data)
{
    try {
        PngContext context{};
        PngReadStructs reader(&context);
        if (!reader.png())
            ThrowStream("png_create_read_struct");
        if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0)
            ThrowStream("invalid png header");
        context.next = data.data() + 8;
        context.left = data.size() - 8;
        if (!reader.createInfo())
            ThrowStream("png_create_info_struct");
        PngHeader header{};
        if (!readHeader(reader.png(), reader.info(), &context, &header))
            ThrowStream(std::string(context.message));
        if (header.width < 1 || header.width > kLargestSide || header.height < 1 || header.height > kLargestSide)
            ThrowStream("invalid size ") << header.width << ' ' << header.height;
        int alpha = 0;
        if (!setTransforms(reader.png(), reader.info(), &header, &alpha))
            ThrowStream(std::string(context.message));
        const ImageFormat format = formatOf(header, alpha != 0);
        if ((header.bitDepth == 16 ? 8 : header.bitDepth) != 8)
            ThrowStream("only 8-bits per component is allowed");
        allocate(format, {header.width, header.height}, 1, 1);
        std::vector<png_bytep> rows(header.height);
        uint8_t* plane = getData(0, 0);
        const uint64_t stride = bytesPerRow(0);
        for (png_uint_32 row = 0; row < header.height; ++row)
            rows[row] = plane + row * stride;
        if (!readRows(reader.png(), rows.data()))
            ThrowStream(std::string(context.message));
    } catch (...) {
        ThrowStream("png load error: ") << CurrentExceptionMessage();
    }
}

} // namespace Veyr
