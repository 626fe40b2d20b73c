// Uploading images into GPU textures: which pixel format each image format takes, flat and cube
// textures, and when the storage is made anew.
#include "render/metal/MetalTexture.h"

#include "common/ThrowStream.h"
#include "render/TextureRef.h"
#include "render/image/Image.h"
#include "render/metal/MetalWrap.h"

namespace Veyr {

using namespace MacPlatform;

namespace {

glm::ivec2 sizeOf(const GpuTexture* texture)
{
    if (!texture)
        return {0, 0};
    return {static_cast<int>(texture->width()), static_cast<int>(texture->height())};
}

// The GPU has no 24-bit formats: those images are widened to RGBA first.
GpuPixelFormat pixelFormatFor(ImageFormat format, bool& widen)
{
    widen = false;
    switch (format) {
    case ImageFormat::Gray8: return GpuPixelFormat::R8Unorm;
    case ImageFormat::RGB24:
    case ImageFormat::BGR24: widen = true; return GpuPixelFormat::RGBA8Unorm;
    case ImageFormat::RGBA32: return GpuPixelFormat::RGBA8Unorm;
    case ImageFormat::BGRA32: return GpuPixelFormat::BGRA8Unorm;
    case ImageFormat::DXT1: return GpuPixelFormat::BC1RGBA;
    }
    // The switch has no default: a format it does not list drops out of it and throws here with
    // its number.
    Details::ThrowStream("Invalid color format ") << static_cast<uint32_t>(format);
}

} // namespace

// The base is built before texture_, so the size is read while the parameter still holds the
// texture. The sampler is made once and stays through every reload.
MetalTexture::MetalTexture(std::shared_ptr<IRenderingBackend> backend, GpuDevice* device, MacRef<GpuTexture> texture)
    : Texture(std::move(backend), sizeOf(texture.get())), device_(device),
      sampler_(adoptNotNull(device->makeSampler(GpuSamplerDescription{}))), texture_(std::move(texture))
{
}

std::unique_ptr<TextureRef> MetalTexture::textureAddress()
{
    if (!texture_)
        return nullptr;
    Veyr_MetalTexture record{};
    record.header.graphicsAPI = Veyr_GraphicsAPI_Metal;
    // The application gets the system's texture object, never one of ours.
    record.texture = Gpu::nativeTexture(texture_.get());
    return TextureRef::make(*this, record);
}

glm::ivec2 MetalTexture::loadImpl(Image& image, bool, bool recreate)
{
    if (!image.holdsPixels())
        Details::ThrowStream("Invalid image");
    bool widen = false;
    const GpuPixelFormat pixelFormat = pixelFormatFor(image.format(), widen);
    // Declared outside the if because source may refer to it until the upload ends.
    Image widened;
    if (widen)
        widened = image.convertToFormat(ImageFormat::RGBA32);
    const Image& source = widen ? widened : image;

    const ImageSize size = source.getSize(0);
    const uint64_t layers = source.numLayers();
    // Six layers make a cube map and one a flat texture; 0, 2 or 5 throw. These checks come before
    // texture_ is touched, so a refused image leaves the old one in place.
    const bool cube = layers == 6;
    if (cube && size.width != size.height)
        Details::ThrowStream("Cube maps must be square");
    if (layers != 1 && !cube)
        Details::ThrowStream("Invalid number of layers for a texture ") << layers;
    const auto width = static_cast<uint32_t>(size.width);
    const auto height = static_cast<uint32_t>(size.height);

    // Without recreate the present storage is written over, so the image must fit its size, format
    // and kind. Otherwise the old reference is dropped before the new texture is made: if the GPU
    // refuses, texture_ stays empty and isValid() is false.
    if (!texture_ || recreate) {
        texture_.reset();
        const GpuTextureDescription description = cube ? describeCubeTexture(pixelFormat, width, false)
                                                       : describeFlatTexture(pixelFormat, width, height, false);
        texture_ = adoptNotNull(device_->makeTexture(description));
    }
    // One region serves every layer: a 256 by 256 cube map uploads {0, 0, 0, 256, 256, 1} six
    // times, to layers 0 to 5, each from its own data.
    const GpuRegion region{0, 0, 0, width, height, 1};
    for (uint64_t layer = 0; layer < layers; ++layer)
        texture_->replaceRegion(region, 0, static_cast<uint32_t>(layer), source.getData(layer, 0),
                                source.bytesPerRow(0), source.bytesPerLayer(0));
    return {static_cast<int>(width), static_cast<int>(height)};
}

} // namespace Veyr
