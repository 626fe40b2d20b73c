// Resizing, pass creation and lock bookkeeping of render targets; the render texture's link to
// its texture.
#include "render/RenderTarget.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/Camera.h"
#include "render/Entity.h"
#include "render/RenderPass.h"
#include "render/Texture.h"

namespace Veyr {

namespace {

// The log form of a two-component integer vector: "(1920, 1080)".
std::string vectorText(glm::ivec2 v)
{
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ")";
}

glm::ivec2 sizeOf(const std::shared_ptr<ITexture>& texture)
{
    return NotNull<const ITexture*>(texture.get())->size();
}

} // namespace

IRenderTarget::IRenderTarget(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size, bool lockable)
    : IBase(std::move(backend)), size_(size), lockable_(lockable)
{
}

IRenderTarget::~IRenderTarget()
{
    // The derived part is already destroyed here, so an unlockImpl call would reach only the empty
    // base version; a warning is all that is left to give.
    if (locked_)
        Log(LogLevel::Warning) << "RenderTexture destructed while locked!";
}

std::unique_ptr<IRenderPass> IRenderTarget::createRenderPass(std::shared_ptr<ICamera> camera,
                                                             std::shared_ptr<IEntity> entity)
{
    try {
        // An empty result throws inside the try block, so it gets the same message prefix as a
        // failure while adding the camera or entity.
        NotNull<std::unique_ptr<IRenderPass>> pass(createRenderPassImpl());
        if (camera)
            pass->add(std::move(camera));
        if (entity)
            pass->add(std::move(entity));
        return std::move(pass).release();
    } catch (...) {
        Details::ThrowStream("Error creating render pass: ") << CurrentExceptionMessage();
    }
}

void IRenderTarget::resize(glm::ivec2 size)
{
    Log(LogLevel::Debug) << "Render target resizing from " << vectorText(size_) << " to " << vectorText(size);
    try {
        // The hook runs while size_ still holds the old value, and size_ changes only after it
        // returns. If going from 800x600 to 1920x1080 throws here, size_ stays 800x600, so the
        // next setSize(1920, 1080) still sees a difference and tries again.
        sizeUpdated(size);
    } catch (...) {
        Details::ThrowStream("Unable to resize render target to ") << size.x << ' ' << size.y << ": "
                                                                   << CurrentExceptionMessage();
    }
    size_ = size;
}

Rect<int> IRenderTarget::getViewport() const
{
    return Rect<int>{0, 0, size_.x, size_.y};
}

void IRenderTarget::lock()
{
    if (!lockable_)
        Details::ThrowStream("lock called on wrong item");
    if (locked_)
        Details::ThrowStream("lock called multiple times on rendertexture");
    lockImpl();
    locked_ = true;
}

void IRenderTarget::unlock() noexcept
{
    try {
        // Both misuse errors are thrown only to reach the handler below, which logs them; nothing
        // may leave a noexcept function.
        if (!lockable_)
            Details::ThrowStream("unlock called on wrong item");
        if (!locked_)
            Details::ThrowStream("unlock called without lock");
        // Cleared before the hook, so a throwing unlockImpl still leaves the target unlocked and a
        // later lock() is accepted.
        locked_ = false;
        unlockImpl();
    } catch (...) {
        Log(LogLevel::Error) << "Unable to unlock texture: " << CurrentExceptionMessage();
    }
}

IRenderTexture::IRenderTexture(std::shared_ptr<IRenderingBackend> backend, Construction construction)
    : IRenderTexture(std::move(backend), std::move(construction), false)
{
}

// The base is initialised before the members, so sizeOf reads construction.texture before texture_
// takes it over by move.
IRenderTexture::IRenderTexture(std::shared_ptr<IRenderingBackend> backend, Construction construction, bool lockable)
    : IRenderTarget(std::move(backend), sizeOf(construction.texture), lockable),
      texture_(std::move(construction.texture)), id_(std::move(construction.id))
{
}

const std::shared_ptr<ITexture>& IRenderTexture::getTexture()
{
    // Linking waits for the first call because shared_from_this needs an owning shared pointer,
    // which does not exist during construction. The flag is set only after the link succeeds, so a
    // call that threw is tried afresh next time.
    if (!textureLinked_) {
        if (auto* texture = dynamic_cast<Texture*>(texture_.get())) {
            // A link that was never set counts as expired too, so only a target that is still
            // alive blocks the new one.
            if (!texture->renderTarget_.expired())
                Details::ThrowStream("IRenderTexture::getTexture fail");
            texture->renderTarget_ = shared_from_this();
        }
        textureLinked_ = true;
    }
    return texture_;
}

} // namespace Veyr
