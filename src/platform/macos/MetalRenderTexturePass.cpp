// Passes on a Metal render texture. Drawing with the GPU is not part of this layer yet: the
// render texture exists for sharing and uploads until the Metal render pass joins it, and asking
// it for a pass fails plainly meanwhile. The render pass replaces this file.
#include "platform/macos/MetalRenderTarget.h"

#include "common/ThrowStream.h"
#include "render/RenderPass.h"

namespace Veyr {

std::unique_ptr<IRenderPass> MetalRenderTexture::createRenderPassImpl()
{
    Details::ThrowStream("Metal render passes are not available");
}

} // namespace Veyr
