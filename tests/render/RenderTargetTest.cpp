// Render targets on their own: resizing, pass creation, the lock calling rules and the render
// texture's link to its texture.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "common/SettledLog.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

using namespace Veyr;
using VeyrTest::LogCapture;
using VeyrTest::RecordingBackend;
using VeyrTest::thrownText;

namespace {

// Exercises render targets without drawing: size changes, the checks made when a pass is created
// or given items, lock and unlock misuse, and the link between a render texture and its texture.
// Misuse shows up in two ways, as an exception whose text is compared through thrownText or as a
// line in the captured log, and the tests also check that a refused call left the object's state
// alone. The log capture is the first member, so it is in place before the lifecycle manager logs
// its greeting.
class RenderTargetTest : public ::testing::Test {
protected:
    VeyrTest::SettledLog log_; // first: no other thread logs while it registers
    AppLifecycleManager alm_{false};
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
};

TEST_F(RenderTargetTest, SetSize)
{
    auto target = backend_->makeTarget({800, 600}, false);
    VeyrTest::LogCapture& log = log_;
    log.clear(); // the lifecycle manager's greeting
    // Setting the size a target already has does nothing: sizeUpdated is not called and no line is
    // logged.
    target->setSize({800, 600});
    EXPECT_TRUE(target->resizes.empty());
    EXPECT_TRUE(log.messages().empty());

    target->setSize({1024, 768});
    EXPECT_EQ(target->resizes, std::vector<glm::ivec2>{glm::ivec2(1024, 768)});
    EXPECT_EQ(target->size(), glm::ivec2(1024, 768));
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Render target resizing from (800, 600) to (1024, 768)"));

    target->throwOnResize = true;
    // The bare message of setSize; a pass that resizes while drawing adds "Rendering error: " in
    // front.
    EXPECT_EQ(thrownText([&] { target->setSize({5, 6}); }), "Unable to resize render target to 5 6: swapchain lost");
    // The size from before the failed call must survive.
    EXPECT_EQ(target->size(), glm::ivec2(1024, 768));
}

TEST_F(RenderTargetTest, CreateRenderPassCombinations)
{
    auto target = backend_->makeTarget({8, 8}, false);
    auto camera = backend_->createCamera(1.f, {});
    auto entity = backend_->createEntity();

    // A null camera is left out of the list, not stored as an empty item.
    auto entityOnly = target->createRenderPass(nullptr, entity);
    ASSERT_EQ(entityOnly->items().size(), 1u);
    EXPECT_EQ(entityOnly->items()[0].entity, entity);
    EXPECT_FALSE(entityOnly->items()[0].camera);

    auto both = target->createRenderPass(camera, entity);
    ASSERT_EQ(both->items().size(), 2u);
    // The camera goes in ahead of the entity, and the order of the items is the order of the walk.
    EXPECT_EQ(both->items()[0].camera, camera);
    EXPECT_EQ(both->items()[1].entity, entity);
    EXPECT_EQ(both->backend(), target->backend());
    EXPECT_EQ(both->targetSize(), glm::ivec2(8, 8));

    // Same type and same lifecycle manager as backend_, so only the identity of the backend object
    // can cause the mismatch.
    auto other = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
    EXPECT_EQ(thrownText([&] { target->createRenderPass(other->createCamera(1.f, {}), entity); }),
              "Error creating render pass: Backend mismatch for camera");
    EXPECT_EQ(thrownText([&] { target->createRenderPass(camera, other->createEntity()); }),
              "Error creating render pass: Backend mismatch for entity");
    target->failPassCreation = true;
    // rfind from position 0 can match only at the very start, so this checks the prefix and leaves
    // the rest of the text open.
    EXPECT_EQ(thrownText([&] { target->createRenderPass(nullptr, nullptr); }).rfind("Error creating render pass: ", 0),
              0u);
}

TEST_F(RenderTargetTest, PassRefusesBadItemsAndKeepsItsList)
{
    auto pass = backend_->makeTarget({8, 8}, false)->createRenderPass(backend_->createCamera(1.f, {}), nullptr);
    auto other = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
    // A typed null pointer picks the overload; a bare nullptr would fit both the camera and the
    // entity one.
    EXPECT_EQ(thrownText([&] { pass->add(std::shared_ptr<ICamera>()); }), "Null camera");
    EXPECT_EQ(thrownText([&] { pass->add(std::shared_ptr<IEntity>()); }), "Null entity");
    EXPECT_EQ(thrownText([&] { pass->add(other->createCamera(1.f, {})); }), "Backend mismatch for camera");
    EXPECT_EQ(thrownText([&] { pass->add(other->createEntity()); }), "Backend mismatch for entity");
    // After four refused calls the camera given at creation is still the only item.
    EXPECT_EQ(pass->items().size(), 1u);
    pass->removeExistingItems();
    EXPECT_TRUE(pass->items().empty());
}

TEST_F(RenderTargetTest, ViewportAndClearColor)
{
    auto target = backend_->makeTarget({1920, 1080}, false);
    // The corners run from 0 0 to the full size, so x1 and y1 equal width and height for a whole
    // target.
    const Rect<int> viewport = target->getViewport();
    EXPECT_EQ(std::vector<int>({viewport.x0, viewport.y0, viewport.x1, viewport.y1}),
              std::vector<int>({0, 0, 1920, 1080}));
    // Opaque white is the default until a colour is set.
    EXPECT_EQ(target->clearColor(), glm::vec4(1.f));
    target->setClearColor({0.f, 0.5f, 0.f, 1.f});
    EXPECT_EQ(target->clearColor(), glm::vec4(0.f, 0.5f, 0.f, 1.f));
}

TEST_F(RenderTargetTest, LockCallingRules)
{
    auto fixed = backend_->makeTarget({8, 8}, false);
    EXPECT_EQ(thrownText([&] { fixed->lock(); }), "lock called on wrong item");
    // The refusal comes before lockImpl, so the backend side never sees the call.
    EXPECT_EQ(fixed->counts.locks, 0);

    auto lockable = backend_->makeTarget({8, 8}, true);
    lockable->lock();
    // Locks do not nest: a second call throws and leaves the first lock in force, so a single
    // unlock frees the target.
    EXPECT_EQ(thrownText([&] { lockable->lock(); }), "lock called multiple times on rendertexture");
    EXPECT_EQ(lockable->counts.locks, 1);
    lockable->unlock();
    EXPECT_FALSE(lockable->locked());

    VeyrTest::LogCapture& log = log_;
    // Unlike lock, a wrong unlock does not throw but logs an error, here once for a target not
    // locked and once for one that cannot be.
    lockable->unlock();
    fixed->unlock();
    EXPECT_TRUE(log.contains(LogLevel::Error, "Unable to unlock texture: unlock called without lock"));
    EXPECT_TRUE(log.contains(LogLevel::Error, "Unable to unlock texture: unlock called on wrong item"));
    // Only the matching unlock reached unlockImpl.
    EXPECT_EQ(lockable->counts.unlocks, 1);

    lockable->lock();
    // lockable holds the last reference, so this runs the destructor with the lock still held,
    // which is reported as a warning.
    lockable.reset();
    EXPECT_TRUE(log.contains(LogLevel::Warning, "RenderTexture destructed while locked!"));
}

TEST_F(RenderTargetTest, GetTextureLinksOnce)
{
    auto renderTexture = backend_->makeRenderTexture({64, 32}, false);
    EXPECT_EQ(renderTexture->size(), glm::ivec2(64, 32));
    // The link is not made at construction; the first getTexture call makes it, and later calls
    // return the same texture.
    EXPECT_FALSE(renderTexture->textureLinked());
    EXPECT_FALSE(renderTexture->id().isValid());
    const std::shared_ptr<ITexture> texture = renderTexture->getTexture();
    EXPECT_TRUE(renderTexture->textureLinked());
    // The texture points back at the render target, which is how a pass finds the target to lock
    // when an entity samples the texture.
    EXPECT_EQ(texture->renderTargetCPtr(), renderTexture.get());
    EXPECT_EQ(renderTexture->getTexture(), texture);

    // A second live target over the same texture is refused.
    auto second = std::make_shared<VeyrTest::RecordingRenderTexture>(
        backend_, IRenderTexture::Construction{texture, RenderTextureId()}, false, backend_->passes, backend_->draws);
    // The texture can point back at one live target only, and the first still holds that place.
    // The refused target stays unlinked and may try again.
    EXPECT_EQ(thrownText([&] { second->getTexture(); }), "IRenderTexture::getTexture fail");
    EXPECT_FALSE(second->textureLinked());

    // The texture does not keep its target alive: dropping the last reference destroys the target
    // and clears the back pointer, while texture itself lives on.
    renderTexture.reset();
    EXPECT_EQ(texture->renderTargetCPtr(), nullptr);
    EXPECT_EQ(second->getTexture(), texture) << "the first target is gone, so the texture is free";

    VeyrTest::RecordingRenderTexture unowned(backend_, IRenderTexture::Construction{backend_->makeTexture({1, 1}), {}},
                                             false, backend_->passes, backend_->draws);
    // This one lives on the stack with no shared_ptr owning it, so making the link, which needs
    // shared_from_this, throws.
    EXPECT_THROW(unowned.getTexture(), std::bad_weak_ptr);
    // A Construction without a texture is refused by the constructor already, not at the first
    // getTexture.
    EXPECT_THROW(VeyrTest::RecordingRenderTexture(backend_, IRenderTexture::Construction{}, false, backend_->passes,
                                                  backend_->draws),
                 std::exception);
}

} // namespace
