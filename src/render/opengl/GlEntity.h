// The OpenGL backend's entity: draws itself and its subtree with the backend's built-in
// programs, writing the state it wants into the backend's next state.
#pragma once

#include "render/Entity.h"
#include "render/opengl/BackendOGL.h"

#include <glm/mat4x4.hpp>

#include <cstdint>
#include <memory>

namespace Veyr {

class GlContext;
class ShaderMap_OGL;

// Made by Backend_OGL::createEntity; owned by shared pointers, used on the backend's thread.
// Holds the backend's shader map, so that the programs live as long as some entity may draw.
class GlEntity : public IEntity, public Base_OGL {
public:
    // No GL call. Throws the null-pointer error for an empty map.
    GlEntity(std::shared_ptr<IRenderingBackend> backend, std::shared_ptr<ShaderMap_OGL> map);

    // Inside a job of the backend. model and modelViewProjection are what the ancestors made of
    // the pass's identity and view-projection; only entities whose mask shares a bit with mask
    // draw their mesh. Throws "null id" for a texture, program or mesh without a GL name, and
    // the shader map's errors; the state written so far stays in next and the cache.
    void draw(GlContext& gl, const glm::mat4& model, const glm::mat4& modelViewProjection, uint32_t mask);

    const std::shared_ptr<ShaderMap_OGL> shaderMap;

private:
    void drawOwnMesh(GlContext& gl, const glm::mat4& modelViewProjection);
};

} // namespace Veyr
