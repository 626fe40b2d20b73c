// Passes on a Metal render texture: drawn by the Metal render pass on the backend's queue.
#include "platform/macos/MetalRenderPass.h"
#include "platform/macos/MetalRenderTarget.h"

namespace Veyr {

std::unique_ptr<IRenderPass> MetalRenderTexture::createRenderPassImpl()
{
    return makeMetalRenderPass(*this, device_, commandQueue_);
}

} // namespace Veyr
