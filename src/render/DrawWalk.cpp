// The walk over a pass's items and entity trees.
#include "render/DrawWalk.h"

#include "render/Camera.h"
#include "render/Entity.h"
#include "render/EntityWalk.h"

namespace Veyr {

namespace {

void walkEntity(const IEntity& root, uint32_t cameraMask, DrawVisitor& visitor)
{
    walkEntityTree(root, glm::mat4(1.f), [&](const IEntity& entity, const glm::mat4& parentWorld, glm::mat4& world) {
        // Values above Hidden count as Hidden: neither the entity nor its children are drawn.
        if (static_cast<uint32_t>(entity.visibility) >= static_cast<uint32_t>(EntityVisibility::Hidden))
            return false;
        world = parentWorld * entity.getTransform().xform;
        // The mask decides only about the entity's own mesh; its children are judged by their own.
        if (entity.visibility == EntityVisibility::Visible && entity.mesh() && (entity.layerMask & cameraMask) != 0)
            visitor.drawEntity(entity, world);
        return true;
    });
}

} // namespace

void walkDrawItems(const std::vector<IRenderPass::DrawItem>& items, glm::ivec2 targetSize, DrawVisitor& visitor)
{
    const ICamera* camera = nullptr;
    for (const IRenderPass::DrawItem& item : items) {
        if (item.camera) {
            camera = item.camera.get();
            const Rect<int> viewport = camera->viewport ? *camera->viewport : Rect<int>{0, 0, targetSize.x, targetSize.y};
            const int width = viewport.x1 - viewport.x0;
            const int height = viewport.y1 - viewport.y0;
            const float aspect = height != 0 ? static_cast<float>(width) / static_cast<float>(height) : 0.f;
            visitor.setCamera(*camera, viewport, camera->getProjectionMatrix(aspect));
        } else if (item.entity && camera != nullptr) {
            walkEntity(*item.entity, camera->layerMask, visitor);
        }
    }
}

} // namespace Veyr
