// Drawing one entity tree: blending, texture, program and mesh into the next state, then the
// uniforms and the indexed draw.
#include "render/opengl/GlEntity.h"

#include "common/NotNull.h"
#include "common/ThrowStream.h"
#include "render/EntityWalk.h"
#include "render/opengl/GlContext.h"
#include "render/opengl/MeshOGL.h"
#include "render/opengl/ShaderMapOGL.h"
#include "render/opengl/TextureOGL.h"

#include <glm/gtc/type_ptr.hpp>

#include <utility>

namespace Veyr {

// Draws a tree of entities, passing matrices from parent to child. Each visible node that has a
// mesh and a matching layer fills in the backend's shared next state, has it applied, and then
// sets its uniforms and draws. Whatever a node does not write into that state carries over from
// the entity drawn before it.
GlEntity::GlEntity(std::shared_ptr<IRenderingBackend> backend, std::shared_ptr<ShaderMap_OGL> map)
    : IEntity(std::move(backend)), Base_OGL(static_cast<const IBase&>(*this)),
      shaderMap(NotNull<std::shared_ptr<ShaderMap_OGL>>(std::move(map)).get())
{
}

void GlEntity::draw(GlContext& gl, const glm::mat4& model, const glm::mat4& modelViewProjection, uint32_t mask)
{
    // What a parent hands its children: its model and model-view-projection matrices.
    struct Matrices {
        glm::mat4 model;
        glm::mat4 mvp;
    };
    walkEntityTree(static_cast<IEntity&>(*this), Matrices{model, modelViewProjection},
                   [&](IEntity& entity, const Matrices& parent, Matrices& own) {
                       // Each entity in the tree must be a GlEntity; another kind makes this
                       // reference cast throw std::bad_cast.
                       GlEntity& node = dynamic_cast<GlEntity&>(entity);
                       const glm::mat4& local = node.getTransform().xform;
                       // The local transform stands on the right, so it acts on a vertex first:
                       // with a local scale of 2 under a parent shifted by 10, x = 1 becomes 2 and
                       // then 12.
                       own.model = parent.model * local;
                       own.mvp = parent.mvp * local;

                       const auto shown = static_cast<uint32_t>(node.visibility);
                       // The comparison is by number, so values above Hidden are treated like it.
                       if (shown >= static_cast<uint32_t>(EntityVisibility::Hidden))
                           return false;
                       // A failed test here skips this node's mesh only, and the callback still
                       // returns true. Mask 6 and layerMask 2 share a bit and draw; mask 6 and
                       // layerMask 8 do not.
                       if (shown == static_cast<uint32_t>(EntityVisibility::Visible) &&
                           (node.layerMask & mask) != 0 && node.mesh())
                           node.drawOwnMesh(gl, own.mvp);
                       return true;
                   });
}

void GlEntity::drawOwnMesh(GlContext& gl, const glm::mat4& modelViewProjection)
{
    GlState& next = nextState();

    // Off leaves blendFunc alone, since GL ignores it while blending is disabled. A mode other
    // than these two keeps both settings of the previous entity.
    if (blendMode == BlendMode::Normal) {
        next.blendFunc = {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};
        next.enabledStates[static_cast<size_t>(GlEnableKey::Blend)] = true;
    } else if (blendMode == BlendMode::Off) {
        next.enabledStates[static_cast<size_t>(GlEnableKey::Blend)] = false;
    }

    // Without a texture of ours the previous entity's bindings stay: a PureColor entity does
    // not sample, and rebinding would cost GL calls for nothing.
    Shader_OGL::Variant variant = Shader_OGL::Normalized;
    Veyr_Vec2 texSize{0.f, 0.f};
    if (auto* texture = dynamic_cast<Texture_OGL*>(this->texture().get())) {
        // Clears all three bindings so that only this texture's type is bound: a cube map with id
        // 5 gives {0, 5, 0}.
        next.texture = {0, 0, 0};
        if (!texture->texture.id)
            Details::ThrowStream("null id");
        next.texture[static_cast<size_t>(texture->type)] = *texture->texture.id;
        texSize = {static_cast<float>(texture->size().x), static_cast<float>(texture->size().y)};
        // GL addresses rectangle textures in texels rather than in 0 to 1, hence the separate
        // program variant.
        if (texture->type == GlTexType::Rectangle)
            variant = Shader_OGL::RectangleTexture;
    }

    const Shader_OGL::Program& program = shaderMap->programsFor(gl, shader()).variants[variant];
    if (!program.program.id)
        Details::ThrowStream("null id");
    next.program = *program.program.id;

    const auto& mesh = dynamic_cast<const Mesh_OGL&>(*this->mesh());
    if (!mesh.vertexArray.id)
        Details::ThrowStream("null id");
    next.vao = *mesh.vertexArray.id;

    // Must come before the uniforms and the draw, because GL applies them to the program and
    // vertex array bound at that moment.
    setGlState(gl, next);

    // GL reports location -1 for a uniform the program does not use, so each upload is skipped
    // when its location is negative.
    if (program.mvpLocation >= 0)
        gl.uniformMatrix(program.mvpLocation, glm::value_ptr(modelViewProjection));
    if (program.texSizeLocation >= 0)
        gl.uniformVec2(program.texSizeLocation, texSize);
    if (program.colorLocation >= 0)
        gl.uniformVec4(program.colorLocation, color.r, color.g, color.b, color.a);
    gl.drawElements(mesh.indexCount);
}

} // namespace Veyr
