// The draw contract every backend's drawImpl follows, written once: which camera is current,
// its viewport and aspect, each entity's world matrix, and which entities are drawn.
#pragma once

#include "render/MeshTypes.h"
#include "render/RenderPass.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include <vector>

namespace Veyr {

class ICamera;
class IEntity;

// What a backend does at each step of the walk; called on the drawing thread, in item order.
class DrawVisitor {
public:
    virtual ~DrawVisitor() = default;
    // A camera item: from here on entities are drawn through it. The viewport (also the
    // scissor) is the camera's, else the whole target; the projection is taken for its aspect.
    virtual void setCamera(const ICamera& camera, const Rect<int>& viewport, const glm::mat4& projection) = 0;
    // An entity whose own mesh is to be drawn now: Visible, with a mesh, and sharing a mask bit
    // with the current camera. world is its parents' world matrices times its own xform.
    virtual void drawEntity(const IEntity& entity, const glm::mat4& world) = 0;
};

// Entity items before the first camera item are skipped: without a camera there is no
// projection nor mask to draw them with. Allocates nothing.
void walkDrawItems(const std::vector<IRenderPass::DrawItem>& items, glm::ivec2 targetSize, DrawVisitor& visitor);

} // namespace Veyr
