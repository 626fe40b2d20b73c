// What a backend draws into: the window's back buffer or a render texture, with resizing and
// the calling rules of locking.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "render/GlmLayout.h"
#include "render/MeshTypes.h"
#include "render/RenderTextureId.h"
#include "render/RenderingBackend.h"

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <memory>

namespace Veyr {

class ICamera;
class IEntity;
class IRenderPass;
class ITexture;

// Owned by shared pointers; used on its backend's thread. Every target this system makes is
// constructed not lockable; the lock rules hold for any target constructed lockable.
class VEYR_EXPORT IRenderTarget : public IBase, public std::enable_shared_from_this<IRenderTarget> {
public:
    IRenderTarget(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size, bool lockable);
    IRenderTarget(const IRenderTarget&) = delete;
    IRenderTarget& operator=(const IRenderTarget&) = delete;
    // Warns "RenderTexture destructed while locked!" and does not unlock.
    virtual ~IRenderTarget();

    virtual void setClearColor(glm::vec4 color) { clearColor_ = color; }
    virtual std::unique_ptr<IRenderPass> createRenderPassImpl() = 0;
    // The size the target has now (a back buffer follows its window); the base keeps current.
    virtual glm::ivec2 computeCurrentSize(glm::ivec2 current) { return current; }
    virtual void sizeUpdated(glm::ivec2) {}
    virtual void lockImpl() {}
    virtual void unlockImpl() {}

    // A new pass on this target with the camera, then the entity, when given. Throws "Error
    // creating render pass: <reason>", the partly built pass destroyed.
    std::unique_ptr<IRenderPass> createRenderPass(std::shared_ptr<ICamera> camera, std::shared_ptr<IEntity> entity);
    // Throws "Unable to resize render target to W H: <reason>" and keeps the old size when
    // sizeUpdated fails. Every draw calls it, nearly always with the current size.
    void setSize(glm::ivec2 size)
    {
        if (size != size_)
            resize(size);
    }
    glm::ivec2 size() const { return size_; }
    glm::vec4 clearColor() const { return clearColor_; }
    bool lockable() const { return lockable_; }
    bool locked() const { return locked_; }
    // (0, 0) to the size.
    Rect<int> getViewport() const;

    // Throws for a target that is not lockable or already locked; a failing lockImpl leaves it
    // unlocked.
    void lock();
    // Never throws: misuse and a failing unlockImpl are logged "Unable to unlock texture: ...".
    void unlock() noexcept;

private:
    void resize(glm::ivec2 size);

    glm::ivec2 size_;
    glm::vec4 clearColor_{1.f, 1.f, 1.f, 1.f};
    const bool lockable_;
    bool locked_ = false;
};

// A target whose pixels end up in a texture, possibly shared with another process.
class VEYR_EXPORT IRenderTexture : public IRenderTarget {
public:
    struct Construction {
        std::shared_ptr<ITexture> texture;
        RenderTextureId id; // names nothing when the texture is not shared
    };

    // Throws the null-pointer error for an empty texture; the target takes the texture's size.
    IRenderTexture(std::shared_ptr<IRenderingBackend> backend, Construction construction);

    // On the first call links a Texture back to this target, so that passes sampling it lock
    // this target. Throws "IRenderTexture::getTexture fail" when the texture already belongs to
    // a live target, std::bad_weak_ptr when no shared pointer owns this target.
    const std::shared_ptr<ITexture>& getTexture();
    const RenderTextureId& id() const { return id_; }
    bool textureLinked() const { return textureLinked_; }

protected:
    // For a render texture constructed lockable; the backends of this system make none.
    IRenderTexture(std::shared_ptr<IRenderingBackend> backend, Construction construction, bool lockable);

private:
    std::shared_ptr<ITexture> texture_;
    RenderTextureId id_;
    bool textureLinked_ = false;
};

} // namespace Veyr
