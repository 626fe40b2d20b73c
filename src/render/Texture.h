// The sampled texture every backend implements: the interface, the loading rules shared by all
// backends (when storage may be reused, when the image is consumed), and the wrong-API error.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/MemBuf.h"
#include "render/GlmLayout.h"
#include "render/RenderingBackend.h"
#include "render/image/Image.h"

#include <VeyrClient.h>

#include <glm/vec2.hpp>

#include <cstdint>
#include <memory>

namespace Veyr {

class IRenderTarget;
class IRenderTexture;
class TextureRef;

// Used on the thread that renders with its backend; no locks.
class VEYR_EXPORT ITexture : public IBase {
public:
    explicit ITexture(std::shared_ptr<IRenderingBackend> backend) : IBase(std::move(backend)) {}
    ITexture(const ITexture&) = delete;
    ITexture& operator=(const ITexture&) = delete;
    virtual ~ITexture() = default;

    virtual bool isValid() const = 0;
    // The public record that shows this texture to the compositor; may be null.
    virtual std::unique_ptr<TextureRef> textureAddress() = 0;
    virtual glm::ivec2 size() const = 0;
    // The render target drawing into this texture, null when none is alive.
    virtual IRenderTarget* renderTargetCPtr() = 0;
    // All three throw "Unable to load texture: <reason>".
    virtual void load(MemBuf<const void> encoded) = 0;
    virtual void load(Image&& image) = 0;
    virtual void load(const Image& image) = 0;
};

// Base of every backend's texture. Backends supply the storage and the upload (loadImpl).
class VEYR_EXPORT Texture : public ITexture {
public:
    Texture(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size);
    // Reports references still alive and detaches them, so their later destruction is harmless.
    ~Texture() override;

    // (0, 0) while the backend reports the texture invalid.
    glm::ivec2 size() const override;
    IRenderTarget* renderTargetCPtr() override;
    // Decodes into a fresh image that loadImpl may consume.
    void load(MemBuf<const void> encoded) override;
    // The caller's image is left empty.
    void load(Image&& image) override;
    // The caller's image is left as it was.
    void load(const Image& image) override;

protected:
    // Must make new storage when changed is set, may reuse it otherwise; may take or transform
    // the image's pixels only when consume is set. Returns the texture's new size.
    virtual glm::ivec2 loadImpl(Image& image, bool consume, bool changed) = 0;

    bool loaded() const { return loaded_; }
    ImageFormat format() const { return format_; }
    uint64_t layers() const { return layers_; }

private:
    friend class TextureRef;
    friend class IRenderTexture;

    void loadPriv(Image& image, bool consume);

    glm::ivec2 size_;
    TextureRef* refs_ = nullptr; // head of the list of live references, linked through their next_
    std::weak_ptr<IRenderTarget> renderTarget_;
    bool loaded_ = false;
    ImageFormat format_ = ImageFormat::RGB24;
    uint64_t layers_ = 0;
};

namespace Details {

// Throws "Invalid VeyrPublic::CompositorTexture cast, expected: <API> instead of <API>".
[[noreturn]] VEYR_EXPORT void throwInvalidTextureCast(Veyr_GraphicsAPI expected, Veyr_GraphicsAPI actual);

} // namespace Details

} // namespace Veyr
