// The entity tree: re-parenting that keeps entities alive while it works, and its text form.
#include "render/Entity.h"

#include "common/ThrowStream.h"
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
    for (const std::shared_ptr<IEntity>& child : children_)
        child->parentEntity_ = nullptr;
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
    for (int i = 0; i < depth; ++i)
        out << "  ";
    out << "[Entity:" << (name.empty() ? std::string("unnamed") : name) << "]\n";
    for (const std::shared_ptr<IEntity>& child : children_)
        child->printHierarchy(out, depth + 1);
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
