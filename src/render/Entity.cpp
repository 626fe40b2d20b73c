// The entity tree: re-parenting that keeps entities alive while it works, and its text form.
#include "render/Entity.h"

#include "common/ThrowStream.h"
#include "render/EntityWalk.h"
#include "render/Texture.h"

#include <algorithm>

namespace Veyr {

IEntity::IEntity(std::shared_ptr<IRenderingBackend> backend)
    : IBase(std::move(backend)), transform_(std::make_unique<Transform>())
{
    transform_->updateXform();
}

IEntity::~IEntity()
{
    // The children this entity holds the last reference to die with it, and theirs with them.
    // Each is taken apart here, its children moved out before it goes, rather than by its own
    // destructor in turn: a deep tree would otherwise nest one destructor per level on the
    // thread's stack. Each entity's destruction still begins before its children's, and
    // children go in their order; an entity's own members now go before its children.
    struct Level {
        std::vector<std::shared_ptr<IEntity>> children;
        size_t next;
    };
    for (const std::shared_ptr<IEntity>& child : children_)
        child->parentEntity_ = nullptr;
    if (children_.empty())
        return;
    EntityWalkStack<Level> stack;
    stack.push(std::move(children_), size_t{0});
    children_.clear();
    while (!stack.empty()) {
        Level& level = stack.top();
        if (level.next == level.children.size()) {
            stack.pop();
            continue;
        }
        std::shared_ptr<IEntity> child = std::move(level.children[level.next++]);
        std::vector<std::shared_ptr<IEntity>> grandchildren;
        // A child someone else still holds keeps its subtree, as a root.
        if (child.use_count() == 1) {
            grandchildren = std::move(child->children_);
            child->children_.clear();
            for (const std::shared_ptr<IEntity>& grandchild : grandchildren)
                grandchild->parentEntity_ = nullptr;
        }
        child.reset();
        if (!grandchildren.empty())
            stack.push(std::move(grandchildren), size_t{0});
    }
}

std::shared_ptr<IEntity> IEntity::detachChild(IEntity& child)
{
    const auto it = std::find_if(children_.begin(), children_.end(),
                                 [&](const std::shared_ptr<IEntity>& c) { return c.get() == &child; });
    if (it == children_.end())
        return nullptr;
    std::shared_ptr<IEntity> held = std::move(*it);
    children_.erase(it);
    held->parentEntity_ = nullptr;
    return held;
}

void IEntity::addChild(NotNull<std::shared_ptr<IEntity>> child)
{
    for (const IEntity* e = this; e != nullptr; e = e->parentEntity_)
        if (e == child.get().get())
            Details::ThrowStream("IEntity::addChild: the child is this entity or one of its ancestors");
    // The caller's pointer keeps the child alive across the move.
    if (child->parentEntity_ != nullptr)
        child->parentEntity_->detachChild(*child);
    children_.push_back(child.get());
    child->parentEntity_ = this;
}

void IEntity::removeChild(IEntity& child)
{
    if (child.parentEntity_ != this)
        return;
    // Released when this call returns, after the list and the back pointer are consistent.
    const std::shared_ptr<IEntity> held = detachChild(child);
}

void IEntity::removeFromParent()
{
    if (parentEntity_ == nullptr)
        return;
    // May be the last reference to this entity: it dies as the call returns, not inside the erase.
    const std::shared_ptr<IEntity> held = parentEntity_->detachChild(*this);
}

IEntity& IEntity::parent() const
{
    if (parentEntity_ == nullptr)
        Details::ThrowStream("IEntity::parent() called on orphan");
    return *parentEntity_;
}

void IEntity::clearChildren()
{
    for (const std::shared_ptr<IEntity>& child : children_)
        child->parentEntity_ = nullptr;
    children_.clear();
}

void IEntity::printHierarchy(std::ostringstream& out, int depth) const
{
    // The state an entity is entered with is its own depth.
    walkEntityTree(*this, depth, [&out](const IEntity& entity, int own, int& children) {
        for (int i = 0; i < own; ++i)
            out << "  ";
        out << "[Entity:" << (entity.name.empty() ? std::string("unnamed") : entity.name) << "]\n";
        children = own + 1;
        return true;
    });
}

bool IEntity::requiresTexture(Shader shader)
{
    switch (shader) {
    case Shader::PureColor:
        return false;
    case Shader::ChromaticAberration:
    case Shader::Skybox:
    case Shader::PureTexture:
    case Shader::ColorTexture:
    case Shader::Text:
    case Shader::Chaperone:
        return true;
    }
    Details::ThrowStream("no such shader") << shader;
}

} // namespace Veyr
