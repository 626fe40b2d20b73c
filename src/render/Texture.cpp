// Loading pixels into a texture: the changed/consume rule and error wrapping; and the ends of a
// texture's life with references still pointing at it.
#include "render/Texture.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/TextureRef.h"

namespace Veyr {

Texture::Texture(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size)
    : ITexture(std::move(backend)), size_(size)
{
}

Texture::~Texture()
{
    if (refs_ != nullptr)
        Log(LogLevel::Error) << "Texture destructed with outstanding references!";
    for (TextureRef* ref = refs_; ref != nullptr; ref = ref->next_)
        ref->texture_ = nullptr;
}

glm::ivec2 Texture::size() const
{
    return isValid() ? size_ : glm::ivec2(0, 0);
}

IRenderTarget* Texture::renderTargetCPtr()
{
    return renderTarget_.lock().get();
}

void Texture::load(MemBuf<const void> encoded)
{
    try {
        Image image;
        image.load(encoded.as<const uint8_t>());
        loadPriv(image, true);
    } catch (...) {
        Details::ThrowStream("Unable to load texture: ") << CurrentExceptionMessage();
    }
}

void Texture::load(Image&& image)
{
    try {
        loadPriv(image, true);
    } catch (...) {
        Details::ThrowStream("Unable to load texture: ") << CurrentExceptionMessage();
    }
}

void Texture::load(const Image& image)
{
    try {
        // loadImpl is told not to consume, so it leaves the image as it is.
        loadPriv(const_cast<Image&>(image), false);
    } catch (...) {
        Details::ThrowStream("Unable to load texture: ") << CurrentExceptionMessage();
    }
}

void Texture::loadPriv(Image& image, bool consume)
{
    if (!image.holdsPixels())
        Details::ThrowStream("Invalid image");
    const ImageFormat format = image.format();
    const uint64_t layers = image.numLayers();
    const ImageSize level0 = image.getSize(0);
    const bool changed = !loaded_ || format != format_ || layers != layers_ ||
                         level0.width != static_cast<uint64_t>(size_.x) ||
                         level0.height != static_cast<uint64_t>(size_.y);
    // A throwing loadImpl may have released the old storage: the next load must make new.
    loaded_ = false;
    const glm::ivec2 newSize = loadImpl(image, consume, changed);
    size_ = newSize;
    format_ = format;
    layers_ = layers;
    loaded_ = true;
    if (consume)
        image = Image();
}

namespace Details {

void throwInvalidTextureCast(Veyr_GraphicsAPI expected, Veyr_GraphicsAPI actual)
{
    ThrowStream("Invalid VeyrPublic::CompositorTexture cast, expected: ") << expected << " instead of " << actual;
}

} // namespace Details

} // namespace Veyr
