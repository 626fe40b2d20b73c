// The depth state of a Metal render target and the release order of what it holds.
#include "render/metal/MetalRenderTarget.h"
#include "render/metal/MetalWrap.h"

#include "common/SysErr.h"

namespace Veyr {

using namespace MacPlatform;

MetalRenderTarget::MetalRenderTarget(GpuDevice& device, const RenderTargetOptions& options)
{
    if (options.depth == 0)
        return;
    GpuDepthDescription description;
    description.compare = GpuCompare::LessEqual;
    description.depthWrites = true;
    description.label = "VEYRDepthDescriptor";
    depthState = adoptNotNull(device.makeDepthState(description));
}

// The depth texture goes before the state it was drawn with, the pipelines last.
MetalRenderTarget::~MetalRenderTarget()
{
    depthTexture.reset();
    depthState.reset();
}

} // namespace Veyr
