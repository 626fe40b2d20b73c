// The walk every pass of a backend makes over an entity tree: depth first, an entity before its
// children and children in their order, kept on a stack of its own rather than the thread's, so
// that a tree of any depth that fits in memory is walked.
#pragma once

#include "render/Entity.h"

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Veyr {

// A stack whose first Inline frames live inside it (on the walker's own frame), so that a walk
// over a tree of ordinary depth allocates nothing; deeper levels go to the heap. Frames are
// constructed only when pushed.
template <class Frame, size_t Inline = 16>
class EntityWalkStack {
public:
    EntityWalkStack() = default;
    EntityWalkStack(const EntityWalkStack&) = delete;
    EntityWalkStack& operator=(const EntityWalkStack&) = delete;
    ~EntityWalkStack()
    {
        while (!empty())
            pop();
    }

    bool empty() const { return size_ == 0; }
    Frame& top() { return size_ <= Inline ? inlineFrame(size_ - 1) : spill_.back(); }
    template <class... Args>
    void push(Args&&... args)
    {
        if (size_ < Inline)
            new (&inline_[size_ * sizeof(Frame)]) Frame{std::forward<Args>(args)...};
        else
            spill_.push_back(Frame{std::forward<Args>(args)...});
        ++size_;
    }
    void pop()
    {
        if (size_ > Inline)
            spill_.pop_back();
        else
            inlineFrame(size_ - 1).~Frame();
        --size_;
    }

private:
    Frame& inlineFrame(size_t i) { return *std::launder(reinterpret_cast<Frame*>(&inline_[i * sizeof(Frame)])); }

    alignas(Frame) unsigned char inline_[Inline * sizeof(Frame)];
    std::vector<Frame> spill_;
    size_t size_ = 0;
};

// Walks the tree under root. enter(entity, parentState, ownState) is called once per entity in
// the order above, with the state its parent left (rootParent for the root); it fills ownState,
// which the entity's children are entered with, and answers whether they are walked at all.
// Allocates nothing for a tree no deeper than the stack's inline frames.
template <class State, class Entity, class Enter>
void walkEntityTree(Entity& root, const State& rootParent, Enter&& enter)
{
    using Children = std::vector<std::shared_ptr<IEntity>>;
    struct Frame {
        typename Children::const_iterator next;
        typename Children::const_iterator end;
        State state;
    };
    State rootState;
    if (!enter(root, rootParent, rootState) || root.children().empty())
        return;
    EntityWalkStack<Frame> stack;
    stack.push(root.children().begin(), root.children().end(), rootState);
    while (!stack.empty()) {
        Frame& frame = stack.top();
        if (frame.next == frame.end) {
            stack.pop();
            continue;
        }
        Entity& entity = **frame.next++;
        State own;
        // The frame is not touched after the push, which may move it.
        if (enter(entity, frame.state, own) && !entity.children().empty())
            stack.push(entity.children().begin(), entity.children().end(), own);
    }
}

} // namespace Veyr
