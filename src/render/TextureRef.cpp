// Linking and unlinking a texture reference in its texture's list.
#include "render/TextureRef.h"

#include "render/Texture.h"

namespace Veyr {

TextureRef::TextureRef(Texture& texture, const Veyr_CompositorTexture& record)
    : compositorTexture_(&record), texture_(&texture), next_(texture.refs_)
{
    texture.refs_ = this;
}

TextureRef::~TextureRef()
{
    if (texture_ == nullptr)
        return;
    for (TextureRef** link = &texture_->refs_; *link != nullptr; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            return;
        }
    }
}

} // namespace Veyr
