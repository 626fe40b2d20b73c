// The draw contract as every backend's drawImpl follows it, seen through the recording pass:
// current camera and viewport, world matrices, visibility and layer masks.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

using namespace Veyr;
using VeyrTest::RecordingBackend;

namespace {

class DrawWalkTest : public ::testing::Test {
protected:
    // The name is what a recorded step shows. An empty mesh is enough to count as drawable here,
    // since the pass records the draw.
    std::shared_ptr<IEntity> entity(const std::string& name, bool withMesh = true)
    {
        auto e = backend_->createEntity();
        e->name = name;
        if (withMesh)
            e->setMesh(backend_->createMeshFromVertices({}, {}));
        return e;
    }
    // The steps of one draw of a 200 × 100 target with the given items.
    std::vector<std::string> draw(std::vector<IRenderPass::DrawItem> items)
    {
        auto target = backend_->makeTarget({200, 100}, false);
        // Starts with neither camera nor root, so the pass holds just the items added below, in
        // their order.
        auto pass = target->createRenderPass(nullptr, nullptr);
        for (auto& item : items) {
            // An item stands for a camera or an entity; if both were set, the camera would win and
            // the entity would be left out.
            if (item.camera)
                pass->add(item.camera);
            else
                pass->add(item.entity);
        }
        // Leaves this draw at index 0, where tests also read its world matrices and projections
        // after the call. If nothing was recorded, at() throws.
        backend_->draws.clear();
        pass->drawWithoutWaiting(LoadAction::Clear);
        return backend_->draws.at(0).steps;
    }
    AppLifecycleManager alm_{false};
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
};

TEST_F(DrawWalkTest, VisibilityOfAnEntityAndItsSubtree)
{
    // ChildrenOnly skips the entity's own draw but still goes down the tree, while Hidden ends the
    // walk there. The value 3, outside the named ones, acts like Hidden. The camera step appears
    // regardless, as it does not depend on the entity.
    const struct {
        EntityVisibility visibility;
        std::vector<std::string> expected;
    } cases[] = {
        {EntityVisibility::Visible, {"camera 0 0 200 100", "entity root", "entity child"}},
        {EntityVisibility::ChildrenOnly, {"camera 0 0 200 100", "entity child"}},
        {EntityVisibility::Hidden, {"camera 0 0 200 100"}},
        {static_cast<EntityVisibility>(3), {"camera 0 0 200 100"}},
    };
    for (const auto& c : cases) {
        auto root = entity("root");
        root->visibility = c.visibility;
        root->addChild(entity("child"));
        EXPECT_EQ(draw({{backend_->createCamera(1.f, {}), nullptr}, {nullptr, root}}), c.expected)
            << static_cast<uint32_t>(c.visibility);
    }
}

TEST_F(DrawWalkTest, MaskAndMeshDecideOnlyTheEntitysOwnDraw)
{
    auto camera = backend_->createCamera(1.f, {});
    // 0x1 and 0x2 share no bit, so the masked entity is not drawn, yet the walk goes on through it
    // and through the one without a mesh. The leaf keeps the default mask with all bits set, which
    // meets 0x1.
    camera->layerMask = 0x1;
    auto masked = entity("masked");
    masked->layerMask = 0x2;
    auto meshless = entity("meshless", false);
    masked->addChild(meshless);
    meshless->addChild(entity("leaf"));
    EXPECT_EQ(draw({{camera, nullptr}, {nullptr, masked}}),
              (std::vector<std::string>{"camera 0 0 200 100", "entity leaf"}));
}

TEST_F(DrawWalkTest, WorldIsParentTimesOwnTransform)
{
    auto root = entity("root");
    root->getTransform().position = {1.f, 0.f, 0.f};
    root->getTransform().updateXform();
    auto child = entity("child");
    child->getTransform().scale = {2.f, 3.f, 4.f};
    child->getTransform().updateXform();
    root->addChild(child);
    // The returned steps are not needed; the matrices are read from the backend's record of this
    // draw.
    draw({{backend_->createCamera(1.f, {}), nullptr}, {nullptr, root}});

    const auto& worlds = backend_->draws.at(0).worlds;
    // One matrix per drawn entity, parent first. The assertion stops the test before the indexing
    // below if one is absent.
    ASSERT_EQ(worlds.size(), 2u);
    EXPECT_EQ(worlds[0], root->getTransform().xform);
    // The child's scale must not touch the parent's offset, so x stays 1; with the factors
    // swapped, the offset would become 2.
    EXPECT_EQ(worlds[1], glm::scale(glm::translate(glm::mat4(1.f), {1.f, 0.f, 0.f}), {2.f, 3.f, 4.f}));
}

TEST_F(DrawWalkTest, ViewportAndAspectFromTheCameraOrTheWholeTarget)
{
    const float fov = 1.2f;
    auto whole = backend_->createCamera(fov, {});
    auto part = backend_->createCamera(fov, Rect<int>{10, 20, 60, 120}); // 50 × 100
    auto e = entity("e");
    // An entity before any camera has nothing to be drawn through.
    EXPECT_EQ(draw({{nullptr, e}, {whole, nullptr}, {nullptr, e}, {part, nullptr}, {nullptr, e}}),
              (std::vector<std::string>{"camera 0 0 200 100", "entity e", "camera 10 20 60 120", "entity e"}));
    const auto& projections = backend_->draws.at(0).projections;
    // One projection for each camera; the entity ahead of the first camera adds none.
    ASSERT_EQ(projections.size(), 2u);
    // The whole target gives 200 / 100 = 2, and the second camera's own rectangle gives 50 / 100 =
    // 0.5 whatever the target's shape.
    EXPECT_EQ(projections[0], whole->getProjectionMatrix(2.f));
    EXPECT_EQ(projections[1], part->getProjectionMatrix(0.5f));
}

} // namespace
