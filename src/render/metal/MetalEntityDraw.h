// Drawing one entity tree of a Metal backend into an open render encoder, with the pipelines its
// target caches.
#pragma once

#include "render/RenderEnums.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalRenderTarget.h"

#include <glm/mat4x4.hpp>

#include <cstdint>

namespace Veyr {

class IEntity;

// The block every vertex stage gets at vertex buffer index 1.
struct MetalUniforms {
    float modelViewProjection[16]; // column after column
    float color[4];
};
static_assert(sizeof(MetalUniforms) == 80, "the shaders read 80 bytes");
static_assert(offsetof(MetalUniforms, color) == 64, "the colour follows the matrix");

// Draws the entity (when visible, in the mask and with a mesh) and its children. The entity's
// texture, mesh and backend must be those of a Metal backend. Throws what the encoding of the
// entity or the making of its pipeline throws; the encoder is left open.
void drawMetalEntity(const IEntity& entity, MetalRenderTarget& target, MacPlatform::GpuDevice& device,
                     MacPlatform::GpuRenderEncoder& encoder, const glm::mat4& parentModel,
                     const glm::mat4& parentMvp, uint32_t layerMask);

} // namespace Veyr
