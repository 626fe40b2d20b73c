// The handle that shows a texture to the outside as a public compositor texture record.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <VeyrClient.h>

#include <memory>

namespace Veyr {

class Texture;

// Owned by whoever asked textureAddress(); must not outlive its texture (if it does, the
// texture's destruction reports it and detaches it). Same thread as the texture.
class VEYR_EXPORT TextureRef {
public:
    // Links itself at the head of the texture's list of references.
    TextureRef(Texture& texture, const Veyr_CompositorTexture& record);
    TextureRef(const TextureRef&) = delete;
    TextureRef& operator=(const TextureRef&) = delete;
    virtual ~TextureRef();

    // A reference holding its own copy of a public record (Veyr_VulkanTexture, Veyr_GLTexture:
    // any record whose first field is the Veyr_CompositorTexture header).
    template <class R>
    static std::unique_ptr<TextureRef> make(Texture& texture, R& record);

    const Veyr_CompositorTexture* compositorTexture() const { return compositorTexture_; }
    // Null once the texture died first.
    Texture* texture() const { return texture_; }

private:
    friend class Texture;

    const Veyr_CompositorTexture* compositorTexture_;
    Texture* texture_;
    TextureRef* next_;
};

namespace Details {

// Built before the TextureRef base, so the address handed to it is of a record that exists.
template <class R>
struct TextureRecordHolder {
    R record;
};

template <class R>
class TextureRefOf : private TextureRecordHolder<R>, public TextureRef {
public:
    TextureRefOf(Texture& texture, const R& record)
        : TextureRecordHolder<R>{record}, TextureRef(texture, this->record.header)
    {
    }
};

} // namespace Details

template <class R>
std::unique_ptr<TextureRef> TextureRef::make(Texture& texture, R& record)
{
    return std::make_unique<Details::TextureRefOf<R>>(texture, record);
}

} // namespace Veyr
