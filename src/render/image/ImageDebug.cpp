// Image's diagnostics: the hex dump of every plane and the text forms of sizes, images and
// formats in log lines and error messages.
#include "render/image/Image.h"

#include "common/Log.h"

#include <string>

namespace Veyr {

// Builds the whole dump in one string and logs it as a single entry: mip levels outermost, layers
// within each, one text line per row and a blank line after each plane.
void Image::debugPrint() const
{
    bitsPerPixel(format_);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "Image (" + std::to_string(size_.width) + "w, " + std::to_string(size_.height) + "h, "
                       + std::to_string(numLayers_) + "l, " + std::to_string(numMipmaps_) + "m)\n";
    for (uint64_t mip = 0; mip < numMipmaps_; ++mip) {
        const uint64_t rows = rowCount(mip);
        const uint64_t used = bytesUsedPerRow(mip);
        // Rows start stride bytes apart but only the used bytes are printed, so row padding never
        // shows up in the dump.
        const uint64_t stride = bytesPerRow(mip);
        for (uint64_t layer = 0; layer < numLayers_; ++layer) {
            const uint8_t* plane = getData(layer, mip);
            for (uint64_t row = 0; row < rows; ++row) {
                const uint8_t* bytes = plane + row * stride;
                for (uint64_t i = 0; i < used; ++i) {
                    // High nibble first, so byte 0x3F becomes "3f"; bytes follow each other
                    // without separators.
                    text += kDigits[bytes[i] >> 4];
                    text += kDigits[bytes[i] & 0xF];
                }
                text += '\n';
            }
            text += '\n';
        }
    }
    Log(LogLevel::Debug) << std::move(text);
}

std::string to_string(const ImageSize& size)
{
    return "ImageSize(" + std::to_string(size.width) + ", " + std::to_string(size.height) + ")";
}

void append(Details::TextBuilder& b, const ImageSize& size)
{
    b << "ImageSize(" << size.width << ", " << size.height << ')';
}

// The format comes out as a number through the overload below, and the mipmap count is left out.
void append(Details::TextBuilder& b, const Image& image)
{
    b << "Image(" << image.format() << ", " << image.size() << ", " << image.numLayers() << ')';
}

void append(Details::TextBuilder& b, ImageFormat format)
{
    // Printing the number needs no name table, so a value outside the enumerators still gives
    // readable text.
    b << static_cast<uint32_t>(format);
}

} // namespace Veyr
