// The ground of the tests of walks over deep entity trees: a chain of entities, each the only
// child of the one before, and a drawing fixture used by hand on a small stack.
#pragma once

#include "render/Entity.h"
#include "support/SmallStack.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace VeyrTest {

// leaf under depth - 1 entities made by makeParent(), each the parent of the one made before;
// returns the topmost (leaf itself for a depth of 1). Built from the leaf up, so that no
// addChild walks a long line of ancestors.
template <class Entity, class MakeParent>
std::shared_ptr<Entity> chainAbove(std::shared_ptr<Entity> leaf, int depth, MakeParent makeParent)
{
    std::shared_ptr<Entity> root = std::move(leaf);
    for (int i = 1; i < depth; ++i) {
        std::shared_ptr<Entity> parent = makeParent();
        parent->addChild(std::shared_ptr<Veyr::IEntity>(root));
        root = std::move(parent);
    }
    return root;
}

// A drawing fixture set up, used by walk(c) and torn down by hand, all on one thread with a
// small stack (a device or context is used on the thread that made it). Made inside a fresh
// process, so that the process that starts it needs no device and a stack overflow there names
// its case and spares the others.
template <class Fixture, class Case>
class DepthGround : public Fixture {
public:
    void TestBody() override {}

    void run(const Case& c, size_t stackBytes)
    {
        onSmallStack(stackBytes, [&] {
            this->SetUp();
            if (!::testing::Test::HasFatalFailure())
                walk(c);
            this->TearDown();
        });
    }

protected:
    virtual void walk(const Case& c) = 0;
};

} // namespace VeyrTest
