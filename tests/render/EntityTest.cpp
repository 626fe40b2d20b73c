// The entity tree: re-parenting, removal that may free the entity it is called on, refused
// cycles, and the text forms.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

using namespace Veyr;
using VeyrTest::RecordingBackend;
using VeyrTest::thrownText;

namespace {

class EntityTest : public ::testing::Test {
protected:
    std::shared_ptr<IEntity> entity(const std::string& name)
    {
        auto e = backend_->createEntity();
        e->name = name;
        return e;
    }
    AppLifecycleManager alm_{false};
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
};

TEST_F(EntityTest, AddChildMovesItFromItsOldParent)
{
    auto a = entity("a"), b = entity("b"), c = entity("c"), d = entity("d");
    a->addChild(c);
    EXPECT_EQ(&c->parent(), a.get());
    b->addChild(d);
    // The child leaves its old parent as part of being added, so it is never listed under two.
    b->addChild(c);
    EXPECT_TRUE(a->children().empty());
    EXPECT_EQ(&c->parent(), b.get());
    b->addChild(d); // already here: moved to the end
    // The list was d, c before d was added again. Taking d out first and appending it leaves c, d
    // with no duplicate.
    EXPECT_EQ(b->children(), (std::vector<std::shared_ptr<IEntity>>{c, d}));

    EXPECT_EQ(thrownText([&] { a->parent(); }), "IEntity::parent() called on orphan");
    a->removeChild(*c); // not ours: nothing
    EXPECT_EQ(&c->parent(), b.get());
    // The test still holds c, so it outlives its removal and can be asked for its parent.
    b->clearChildren();
    EXPECT_EQ(thrownText([&] { c->parent(); }), "IEntity::parent() called on orphan");
}

TEST_F(EntityTest, CycleIsRefusedAndChangesNothing)
{
    // An ancestor taken as a child would make a cycle: never freed, and every walk endless.
    auto a = entity("a"), b = entity("b"), c = entity("c");
    a->addChild(b);
    b->addChild(c);
    // Covers an entity added to itself, to its child and to its grandchild, so the check has to
    // climb the whole line of ancestors.
    for (IEntity* target : {a.get(), b.get(), c.get()})
        EXPECT_THROW(target->addChild(a), std::runtime_error) << target->name;
    // Here the refused child already has a parent. The refusal must come before it is detached, or
    // the list of a checked below would be empty.
    EXPECT_THROW(c->addChild(b), std::runtime_error);
    EXPECT_EQ(thrownText([&] { a->parent(); }), "IEntity::parent() called on orphan");
    EXPECT_EQ(a->children(), std::vector<std::shared_ptr<IEntity>>{b});
    EXPECT_EQ(b->children(), std::vector<std::shared_ptr<IEntity>>{c});
    EXPECT_EQ(&c->parent(), b.get());
}

TEST_F(EntityTest, RemovalOfAnEntityOwnedOnlyByItsParent)
{
    // ASan catches an entity that dies inside the erase and is touched afterwards.
    auto parent = entity("parent");
    // The pointer passed in is a temporary, which leaves the parent as the only owner.
    parent->addChild(entity("first"));
    parent->addChild(entity("second"));
    // Erasing the entry drops the last owner while the entity's own method is still running.
    parent->children()[0]->removeFromParent();
    ASSERT_EQ(parent->children().size(), 1u);
    // The argument refers to an entity that only this list keeps alive, so the call must not use
    // it once the entry is gone.
    parent->removeChild(*parent->children()[0]);
    EXPECT_TRUE(parent->children().empty());
    entity("root")->removeFromParent(); // a root: nothing
}

TEST_F(EntityTest, ParentDeathOrphansKeptChildren)
{
    auto child = entity("child");
    // The parent is a temporary and dies at the end of this statement. The child is still held, so
    // its link to the parent has to be cleared rather than left dangling.
    entity("parent")->addChild(child);
    EXPECT_EQ(thrownText([&] { child->parent(); }), "IEntity::parent() called on orphan");
}

TEST_F(EntityTest, PrintHierarchy)
{
    auto root = entity("scene");
    auto middle = entity("");
    middle->addChild(entity("leaf"));
    root->addChild(middle);
    root->addChild(entity("side"));
    std::ostringstream out;
    root->printHierarchy(out);
    // Each level adds two spaces, an empty name prints as unnamed, and a subtree is finished
    // before the next sibling, so the leaf comes before the side entity.
    EXPECT_EQ(out.str(), "[Entity:scene]\n  [Entity:unnamed]\n    [Entity:leaf]\n  [Entity:side]\n");
}

TEST_F(EntityTest, DefaultsAndRequiresTexture)
{
    auto e = entity("");
    EXPECT_EQ(e->shader(), Shader::PureTexture);
    // With all bits set, the entity meets a camera mask that has at least one bit.
    EXPECT_EQ(e->layerMask, ~0u);
    EXPECT_EQ(e->visibility, EntityVisibility::Visible);
    EXPECT_EQ(e->blendMode, BlendMode::Off);
    EXPECT_EQ(e->color, glm::vec4(1.f));
    EXPECT_EQ(e->getTransform().xform, glm::mat4(1.f));

    // Walks the shader values 0 to 6; PureColor is the one that needs no texture.
    for (int s = 0; s < 7; ++s)
        EXPECT_EQ(IEntity::requiresTexture(static_cast<Shader>(s)), static_cast<Shader>(s) != Shader::PureColor) << s;
    // The values just past both ends are refused with an exception instead of being given a yes or
    // no.
    EXPECT_EQ(thrownText([] { IEntity::requiresTexture(static_cast<Shader>(7)); }), "no such shaderShader(7)");
    EXPECT_EQ(thrownText([] { IEntity::requiresTexture(static_cast<Shader>(-1)); }), "no such shaderShader(-1)");
}

TEST_F(EntityTest, MeshesRecordTheirLists)
{
    // Two equal vertices and a repeated index, so merging duplicates or reordering would show.
    auto mesh = backend_->createMeshFromVertices({Vertex{}, Vertex{}}, {0, 1, 0});
    // The cast gives null for another kind of mesh, and the assertion then ends the test before
    // the pointer is used.
    auto recorded = std::dynamic_pointer_cast<VeyrTest::RecordingMesh>(mesh);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->vertices.size(), 2u);
    EXPECT_EQ(recorded->indices, (std::vector<int>{0, 1, 0}));
    // With this switch on, the backend returns a null mesh instead of throwing.
    backend_->noMeshes = true;
    EXPECT_FALSE(backend_->createMeshFromVertices({}, {}));
}

} // namespace
