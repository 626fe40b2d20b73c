// "EyeTarget(...)" texts of the image records; the error appears only when there is one.
#include "client/headset/SharedMemPrinters.h"

namespace Veyr::Details {
namespace {

template <class Image>
void appendImage(TextBuilder& b, const char* start, uint8_t source, const Image& image)
{
    b << start << source << ", frameNumber: " << image.frameNumber << ", length: " << image.length
      << ", timestamp: " << image.timestamp << ", data: " << static_cast<const void*>(image.pixels);
    if (image.error != Veyr_ErrorCode_None)
        b << ", " << image.error;
    b << ")";
}

} // namespace

void append(TextBuilder& b, const SharedMem::EyeImage& image)
{
    appendImage(b, "EyeTarget(eye: ", image.eye, image);
}

void append(TextBuilder& b, const SharedMem::PositionImage& image)
{
    appendImage(b, "EyeTarget(cameraId: ", image.cameraId, image);
}

} // namespace Veyr::Details
