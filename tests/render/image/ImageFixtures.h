// Small helpers of the image tests: patterned pixels, a plane's used bytes, and the text of a
// thrown exception.
#pragma once

#include "render/image/Image.h"
#include "support/Thrown.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VeyrTest {

// The used bytes of every row of one plane, back to back (row padding left out).
inline std::vector<uint8_t> planeBytes(const Veyr::Image& image, uint64_t layer, uint64_t mip)
{
    std::vector<uint8_t> out;
    const uint64_t rows = image.format() == Veyr::ImageFormat::DXT1 ? (image.getSize(mip).height + 3) / 4
                                                                     : image.getSize(mip).height;
    const uint64_t used = image.bytesUsedPerRow(mip);
    const uint8_t* plane = image.getData(layer, mip);
    for (uint64_t row = 0; row < rows; ++row)
        out.insert(out.end(), plane + row * image.bytesPerRow(mip), plane + row * image.bytesPerRow(mip) + used);
    return out;
}

// Fills the used bytes of every plane with a pattern that differs per plane, row and byte.
inline void fillPattern(Veyr::Image& image, uint8_t seed = 0)
{
    for (uint64_t mip = 0; mip < image.numMipmaps(); ++mip) {
        const uint64_t rows = image.bytesUsedPerRow(mip) == 0 ? 0 : image.bytesPerLayer(mip) / image.bytesPerRow(mip);
        for (uint64_t layer = 0; layer < image.numLayers(); ++layer) {
            uint8_t* plane = image.getData(layer, mip);
            for (uint64_t row = 0; row < rows; ++row)
                for (uint64_t i = 0; i < image.bytesUsedPerRow(mip); ++i)
                    plane[row * image.bytesPerRow(mip) + i] =
                        static_cast<uint8_t>(seed + 31 * layer + 17 * mip + 7 * row + i);
        }
    }
}

inline Veyr::Image allocated(Veyr::ImageFormat format, Veyr::ImageSize size, uint64_t layers = 1, uint64_t mips = 1,
                             uint8_t seed = 0)
{
    Veyr::Image image;
    image.allocate(format, size, layers, mips);
    fillPattern(image, seed);
    return image;
}

// The empty image: what default construction, a move and every failed allocation or load leave.
inline bool isEmptyImage(const Veyr::Image& image)
{
    return !image.holdsPixels() && image.format() == Veyr::ImageFormat::RGB24 && image.size() == Veyr::ImageSize{}
           && image.stride() == 0 && image.numLayers() == 0 && image.numMipmaps() == 1;
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

} // namespace VeyrTest
