// The behaviour the backend interface decides itself: back-buffer caching, orientation, input,
// cameras and the texture loaders.
#include "render/RenderingBackend.h"

#include "common/ThrowStream.h"
#include "render/Camera.h"
#include "render/RenderTarget.h"
#include "render/Texture.h"

namespace Veyr {

IRenderingBackend::IRenderingBackend(AppLifecycleManager& lifecycle, Construction construction)
    : lifecycle_(lifecycle), constants_(construction.constants), window_(std::move(construction.window))
{
}

IRenderingBackend::~IRenderingBackend()
{
    // backbuffer_ is a weak pointer, so this destroys no target. The window goes in the next step,
    // after the derived backend's destructor and members have finished.
    backbuffer_.reset();
    window_.reset();
}

std::shared_ptr<ITextureDownload> IRenderingBackend::createTextureDownload()
{
    Details::ThrowStream("Not implemented");
}

std::shared_ptr<ICamera> IRenderingBackend::createCamera(const glm::mat4& projection, Optional<Rect<int>> viewport)
{
    return std::make_shared<ICamera>(shared_from_this(), projection, std::move(viewport));
}

std::shared_ptr<ICamera> IRenderingBackend::createCamera(float fieldOfView, Optional<Rect<int>> viewport)
{
    return std::make_shared<ICamera>(shared_from_this(), fieldOfView, std::move(viewport));
}

std::shared_ptr<IRenderTarget> IRenderingBackend::createBackbufferImpl()
{
    return nullptr;
}

ScreenOrientation IRenderingBackend::getScreenOrientation()
{
    // There is no default case: a value outside the enumeration falls out of the switch and
    // reaches the throw at the end.
    switch (constants_.backendType) {
    case BackendType::Direct:
        return ScreenOrientation::Vertical;
    case BackendType::NonHMD:
        return ScreenOrientation::Horizontal;
    case BackendType::Extended: {
        // Held locally while its size is read. If nobody else holds a back buffer, one is made
        // just for this question and released on return.
        const std::shared_ptr<IRenderTarget> backbuffer = backbufferPtr();
        if (!backbuffer)
            Details::ThrowStream("getScreenOrientation: extended backend without back buffer");
        const glm::ivec2 size = backbuffer->size();
        // 1080x1920 gives Vertical and 1920x1080 gives Horizontal; a square buffer also counts as
        // Horizontal.
        return size.x < size.y ? ScreenOrientation::Vertical : ScreenOrientation::Horizontal;
    }
    }
    Details::ThrowStream("Unknown backend type: ") << constants_.backendType;
}

std::shared_ptr<IRenderTarget> IRenderingBackend::backbufferPtr()
{
    if (std::shared_ptr<IRenderTarget> held = backbuffer_.lock())
        return held;
    // The local shared pointer keeps the new target alive until the caller has it; stored straight
    // into the weak member, it would expire at once. An empty result is not remembered, so the
    // next call asks createBackbufferImpl again.
    std::shared_ptr<IRenderTarget> made = createBackbufferImpl();
    backbuffer_ = made;
    return made;
}

bool IRenderingBackend::handleInput()
{
    return !window_ || !window_->quitRequested();
}

std::shared_ptr<ITexture> IRenderingBackend::loadTexture(MemBuf<const void> encoded)
{
    // An empty texture from the backend throws here, before load is called on it. If load throws,
    // this local drops its reference on the way out.
    NotNull<std::shared_ptr<ITexture>> texture(createTexture());
    texture->load(encoded);
    return std::move(texture).release();
}

std::shared_ptr<ITexture> IRenderingBackend::loadTexture(const Image& image)
{
    NotNull<std::shared_ptr<ITexture>> texture(createTexture());
    texture->load(image);
    return std::move(texture).release();
}

} // namespace Veyr
