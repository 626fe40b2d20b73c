// Drawing a pass: the resize at the start, locking of sampled render targets, the waiter rules
// and their once-per-pass messages, and the fallback timing of a backend without vsync.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "common/SettledLog.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace Veyr;
using VeyrTest::LogCapture;
using VeyrTest::RecordingBackend;
using VeyrTest::RecordingRenderTexture;
using VeyrTest::thrownText;

namespace {

// Draws passes on a recording backend and checks both ends: what the backend was handed, and what
// the caller got back or had thrown at it. A test gets a pass over some target, adds entities that
// sample render textures where locking matters, draws, and then reads the backend's draws, the
// lock counts or the captured log. The members are built in the order written, so the log capture
// stands before the lifecycle manager, which in turn exists before the backend that is given it.
class RenderPassTest : public ::testing::Test {
protected:
    std::unique_ptr<IRenderPass> pass(std::shared_ptr<IRenderTarget> target)
    {
        // With no root entity the pass holds just the camera, so the first step of a draw is the
        // camera line.
        return target->createRenderPass(backend_->createCamera(1.f, {}), nullptr);
    }
    // A render texture whose texture knows it (as getTexture leaves it), sampled by an entity.
    std::shared_ptr<IEntity> sampling(const std::shared_ptr<RecordingRenderTexture>& renderTexture)
    {
        auto entity = backend_->createEntity();
        entity->setTexture(renderTexture->getTexture());
        return entity;
    }
    VeyrTest::SettledLog log_; // first: no other thread logs while it registers
    AppLifecycleManager alm_{false};
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
};

TEST_F(RenderPassTest, DrawsPassActionAndWaitFlagToTheBackend)
{
    backend_->passes.returnWaiter = true;
    auto p = pass(backend_->makeTarget({4, 4}, false));
    EXPECT_EQ(p->draw(LoadAction::Load).frameInterval, std::chrono::microseconds(11111));
    // drawAndFence hands back the waiter without calling it; the second pair of parentheses does.
    // Seeing 11111 proves it is the backend's waiter and not the fallback.
    EXPECT_EQ(p->drawAndFence(LoadAction::Discard)().frameInterval, std::chrono::microseconds(11111));
    ASSERT_EQ(backend_->draws.size(), 2u);
    EXPECT_EQ(backend_->draws[0].action, LoadAction::Load);
    EXPECT_TRUE(backend_->draws[0].wait);
    EXPECT_EQ(backend_->draws[1].action, LoadAction::Discard);
}

TEST_F(RenderPassTest, NeedlessFenceIsDroppedAndReportedOncePerPass)
{
    backend_->passes.returnWaiter = true;
    auto target = backend_->makeTarget({4, 4}, false);
    // Two passes over one target tell a message per pass from one per target or per frame: 40
    // draws must leave 2 lines.
    auto first = pass(target), second = pass(target);
    VeyrTest::LogCapture& log = log_;
    for (int frame = 0; frame < 20; ++frame) {
        first->drawWithoutWaiting(LoadAction::Clear);
        second->drawWithoutWaiting(LoadAction::Clear);
    }
    EXPECT_EQ(log.count("Backend returned needless fence"), 2u);
    EXPECT_TRUE(log.contains(LogLevel::Error, "Backend returned needless fence"));
    // The wait flag was false, which is what makes the returned waiter needless.
    EXPECT_FALSE(backend_->draws.back().wait);
}

TEST_F(RenderPassTest, WithoutVsyncTheFallbackWaiterTimesFrames)
{
    auto p = pass(backend_->makeTarget({4, 4}, false));
    VeyrTest::LogCapture& log = log_;
    const auto start = std::chrono::steady_clock::now();
    const VSyncTimingInfo first = p->draw(LoadAction::Clear);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
    // The first frame has no earlier one to measure from, so a fixed 16000 microseconds is
    // reported.
    EXPECT_EQ(first.frameInterval, std::chrono::microseconds(16000));
    const VSyncTimingInfo second = p->draw(LoadAction::Clear);
    // From the second frame on the interval is measured. The wait itself lasts at least 10 ms,
    // which gives the lower bound.
    EXPECT_GE(second.frameInterval, std::chrono::microseconds(10000));
    EXPECT_LT(second.frameInterval, std::chrono::microseconds(50000));
    // A gap of a whole second is capped at 50000 microseconds.
    EXPECT_EQ(p->computeFrameInterval(second.vsyncTime + std::chrono::seconds(1)), std::chrono::microseconds(50000));

    // The message names the dynamic type of the pass as typeid spells it, which differs between
    // compilers, so the test asks typeid too.
    const std::string expected = std::string("No vsync available in ") + typeid(VeyrTest::RecordingPass).name() +
                                 ", things will not go smoothly.";
    EXPECT_EQ(log.count(expected), 1u);
    EXPECT_TRUE(log.contains(LogLevel::Error, expected));
    // p is still alive here, so the new pass cannot get its address; the message sets go by
    // address and would otherwise stay silent.
    pass(backend_->makeTarget({4, 4}, false))->draw(LoadAction::Clear);
    EXPECT_EQ(log.count(expected), 2u) << "once per pass object";
}

TEST_F(RenderPassTest, FallbackWaiterOutlivesItsPass)
{
    // A waiter that refers to its pass reads freed memory when called after the pass is gone.
    auto p = pass(backend_->makeTarget({4, 4}, false));
    IRenderPass::Waiter waiter = p->drawAndFence(LoadAction::Clear);
    p.reset();
    // Called for the first time only now, so it still reports the first frame's fixed interval.
    EXPECT_EQ(waiter().frameInterval, std::chrono::microseconds(16000));
}

TEST_F(RenderPassTest, DrawAppliesTheTargetsCurrentSize)
{
    auto target = backend_->makeTarget({4, 4}, false);
    auto p = pass(target);
    // The target was made 4 by 4 and nobody calls setSize, so the new size can only come from the
    // draw asking for it. The 6 by 5 viewport below shows that this happens before the walk.
    target->currentSize = glm::ivec2(6, 5);
    p->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(p->targetSize(), glm::ivec2(6, 5));
    EXPECT_EQ(backend_->draws.back().steps.at(0), "camera 0 0 6 5");

    target->currentSize = glm::ivec2(9, 9);
    target->throwOnResize = true;
    // The draw puts its own prefix before the message that setSize throws.
    EXPECT_EQ(thrownText([&] { p->drawWithoutWaiting(LoadAction::Clear); }),
              "Rendering error: Unable to resize render target to 9 9: swapchain lost");
    // A failed resize leaves the last good size in place.
    EXPECT_EQ(p->targetSize(), glm::ivec2(6, 5));
}

TEST_F(RenderPassTest, TargetDrawnIntoAndSampledIsLockedOnce)
{
    auto renderTexture = backend_->makeRenderTexture({4, 4}, true);
    auto p = pass(renderTexture);
    auto entity = sampling(renderTexture);
    // One target now has three uses: drawn into, sampled by the parent and sampled by the child. A
    // second lock call would throw, so the pass has to notice the repeats.
    entity->addChild(sampling(renderTexture));
    p->add(entity);
    p->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(renderTexture->counts.locks, 1);
    EXPECT_EQ(renderTexture->counts.unlocks, 1);
    EXPECT_FALSE(renderTexture->locked());
}

TEST_F(RenderPassTest, TwentyOneLockableTargetsOverflowTheCache)
{
    // This target is not lockable and takes no place in the lock cache, so all 20 places go to
    // sampled textures.
    auto p = pass(backend_->makeTarget({4, 4}, false));
    std::vector<std::shared_ptr<RecordingRenderTexture>> sampled;
    auto root = backend_->createEntity();
    for (int i = 0; i < 21; ++i) {
        sampled.push_back(backend_->makeRenderTexture({2, 2}, true));
        root->addChild(sampling(sampled.back()));
    }
    p->add(root);
    EXPECT_EQ(thrownText([&] { p->drawWithoutWaiting(LoadAction::Clear); }),
              "Rendering error: Ran out of lock cache space");
    for (int i = 0; i < 21; ++i) {
        // Indices 0 to 19 fill the cache in child order; index 20 is the one that finds it full
        // and is never locked.
        EXPECT_EQ(sampled[i]->counts.locks, i < 20 ? 1 : 0) << i;
        // The locks already taken must be given back although the draw failed.
        EXPECT_EQ(sampled[i]->counts.unlocks, sampled[i]->counts.locks) << i;
        EXPECT_FALSE(sampled[i]->locked()) << i;
    }
    // Locking comes before drawImpl, so the backend saw no draw at all.
    EXPECT_TRUE(backend_->draws.empty());
}

TEST_F(RenderPassTest, FailingDrawReleasesEveryLock)
{
    auto renderTexture = backend_->makeRenderTexture({4, 4}, true);
    auto p = pass(backend_->makeTarget({4, 4}, true));
    p->add(sampling(renderTexture));
    // Thrown from inside drawImpl, when both the target and the sampled texture are already
    // locked.
    backend_->passes.throwInDraw = true;
    EXPECT_EQ(thrownText([&] { p->draw(LoadAction::Clear); }), "Rendering error: queue submit failed");
    EXPECT_EQ(renderTexture->counts.locks, 1);
    EXPECT_EQ(renderTexture->counts.unlocks, 1);
    EXPECT_FALSE(p->target()->locked());
}

TEST_F(RenderPassTest, PrintHierarchy)
{
    auto root = backend_->createEntity();
    root->name = "root";
    root->addChild(backend_->createEntity());
    auto p = backend_->makeTarget({4, 4}, false)->createRenderPass(backend_->createCamera(1.f, {}), root);
    VeyrTest::LogCapture& log = log_;
    p->printHierarchy();
    // Each level is indented by two spaces, and the child, which was given no name, is printed as
    // unnamed.
    EXPECT_TRUE(log.contains(LogLevel::Debug, "-- Rendering Hierarchy:\nCamera\n[Entity:root]\n  [Entity:unnamed]\n"));
}

} // namespace
