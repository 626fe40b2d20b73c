// The pass benchmark's baseline walk, in a file of its own: here the concrete backend types are
// unknown, so its calls stay virtual as they are inside the library's pass, instead of being
// devirtualised and inlined against the recording backend.
#include "render/Entity.h"
#include "render/RenderPass.h"
#include "render/RenderTarget.h"
#include "render/Texture.h"

#include <benchmark/benchmark.h>

namespace VeyrBench {

namespace {

void touchTextures(const Veyr::IEntity& entity)
{
    if (const auto& texture = entity.texture())
        benchmark::DoNotOptimize(texture->renderTargetCPtr());
    for (const auto& child : entity.children())
        touchTextures(*child);
}

} // namespace

// The calls a draw cannot avoid, without the pass's size check, lock helper, error handler or
// waiter rules. The target and the entities are reached through the pass, as a draw reaches them:
// the pass holds the target and its items, cameras and entities in drawing order.
void bareRenderPassWalk(Veyr::IRenderPass& pass)
{
    Veyr::IRenderTarget& target = *pass.target();
    benchmark::DoNotOptimize(target.computeCurrentSize(target.size()));
    for (const Veyr::IRenderPass::DrawItem& item : pass.items())
        if (item.entity)
            touchTextures(*item.entity);
    benchmark::DoNotOptimize(pass.drawImpl(Veyr::LoadAction::Clear, false));
}

} // namespace VeyrBench
