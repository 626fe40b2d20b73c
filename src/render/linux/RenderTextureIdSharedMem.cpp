// Reading the render-texture record of the Linux build, whose texture is named by a socket path.
#include "render/RenderTextureIdSharedMem.h"

#include <cstring>

namespace Veyr {

std::string RenderTextureIdSharedMem::getPath() const
{
    // memchr, not strlen: a full field has no NUL to stop at.
    const void* nul = std::memchr(path, '\0', maxPathLength);
    const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - path) : maxPathLength;
    return std::string(path, length);
}

namespace Details {

void append(TextBuilder& b, const RenderTextureIdSharedMem& record)
{
    append(b, "RenderTextureIdSharedMem(");
    if (record.isSet()) {
        append(b, static_cast<unsigned>(record.index));
        append(b, ", ");
        append(b, record.getPath());
    } else {
        append(b, "unset");
    }
    append(b, ")");
}

} // namespace Details
} // namespace Veyr
