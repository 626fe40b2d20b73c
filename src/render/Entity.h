// A node of the scene a pass draws: mesh, shader, texture, colour, blending, visibility and a
// local transform, with owned children.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/NotNull.h"
#include "render/GlmLayout.h"
#include "render/RenderEnums.h"
#include "render/RenderingBackend.h"
#include "render/Transform.h"

#include <glm/vec4.hpp>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Veyr {

class ITexture;

// Owned through shared pointers; a parent owns its children, a child only points back. Used on
// its backend's thread. Each backend derives its own entity that adds the drawing resources.
class VEYR_EXPORT IEntity : public IBase {
public:
    explicit IEntity(std::shared_ptr<IRenderingBackend> backend);
    IEntity(const IEntity&) = delete;
    IEntity& operator=(const IEntity&) = delete;
    // Clears each child's back pointer before releasing it.
    virtual ~IEntity();

    // The caller edits the transform and calls its updateXform().
    Transform& getTransform() { return *transform_; }
    const Transform& getTransform() const { return *transform_; }

    void setMesh(std::shared_ptr<IMesh> mesh) { mesh_ = std::move(mesh); }
    void setShader(Shader shader) { shader_ = shader; }
    void setTexture(std::shared_ptr<ITexture> texture) { texture_ = std::move(texture); }
    const std::shared_ptr<IMesh>& mesh() const { return mesh_; }
    Shader shader() const { return shader_; }
    const std::shared_ptr<ITexture>& texture() const { return texture_; }
    const std::vector<std::shared_ptr<IEntity>>& children() const { return children_; }

    // Moves the child here from any other parent (to the end when it is already here). Throws,
    // changing nothing, when the child is this entity or one of its ancestors: the cycle would
    // never be freed and every walk over the tree would recurse without end.
    void addChild(NotNull<std::shared_ptr<IEntity>> child);
    // Nothing when the child is not one of ours.
    void removeChild(IEntity& child);
    // Nothing for a root. May destroy this entity when the parent held the last reference; it
    // touches nothing of it afterwards.
    void removeFromParent();
    // Throws "IEntity::parent() called on orphan" for a root.
    IEntity& parent() const;
    void clearChildren();

    // One line per entity, depth first, two spaces per level: "[Entity:name]".
    void printHierarchy(std::ostringstream& out, int depth = 0) const;

    // True for every shader but PureColor; throws "no such shader..." for an unknown value.
    static bool requiresTexture(Shader shader);

    std::string name;
    uint32_t layerMask = ~0u;
    glm::vec4 color{1.f, 1.f, 1.f, 1.f};
    EntityVisibility visibility = EntityVisibility::Visible;
    BlendMode blendMode = BlendMode::Off;

private:
    // Takes the child out of children_ with its back pointer cleared, and hands over our
    // reference so that the caller decides when the child may die.
    std::shared_ptr<IEntity> detachChild(IEntity& child);

    std::shared_ptr<ITexture> texture_;
    Shader shader_ = Shader::PureTexture;
    std::shared_ptr<IMesh> mesh_;
    std::unique_ptr<Transform> transform_;
    IEntity* parentEntity_ = nullptr;
    std::vector<std::shared_ptr<IEntity>> children_;
};

} // namespace Veyr
