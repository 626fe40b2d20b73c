// ctest-labels: unit threads
// A group submit of a layer whose block lock the application holds through lock(), on another
// thread: the submit waits for the application's unlock, the unlock never waits for the
// submit, and a lock held past the group's bound fails the submit alone. The same for a
// publication the render-pose wait runs, while another thread submits.
#include "SubmissionFixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace VeyrTest;

namespace {

constexpr int32_t kMirrorType = -65536;
constexpr uint32_t kHeldWithWaiters = 2;

class CompositorLockOrderTest : public SubmissionFixture {
protected:
    CompositorLockOrderTest()
    {
        // The compositor takes no block lock of its own here: the only other holder is the
        // test's application thread.
        Sim::Options options;
        options.socketPath = socketPath_;
        options.logRequests = false;
        options.readFrames = false;
        compositor_ = std::make_unique<Sim::SimCompositor>(options);
    }

    // A thread of the library sleeps on the block's lock: glibc's waiter mark in its word.
    static bool waiterOn(const BlockView& view) { return view.at<uint32_t>(Layout::lock) == kHeldWithWaiters; }
};

// The submit used to wait for the block lock while holding the layer table, which the unlock
// needs first: both stalled until the group's bound ran out and the submit failed.
TEST_F(CompositorLockOrderTest, SubmitWaitsForTheApplicationsUnlock)
{
    struct Case {
        int32_t type;
        uint8_t indexAfter; // the unlock flips an ordinary layer's index, not the mirror's
    };
    makeClient();
    client_->setBackend(backend_.get());
    connect();
    size_t made = 0;
    for (const Case& c : {Case{0, 0}, Case{kMirrorType, 1}}) {
        SCOPED_TRACE(c.type);
        const int32_t id = createLayer(c.type).layerId;
        auto view = block(made++);
        ASSERT_EQ(view->index(), 0);

        client_->lock(id);
        std::atomic<Veyr_ErrorCode> submitted{Veyr_ErrorCode_UnknownError};
        std::thread submitter([&] { submitted = submit(submitInfo(id, &gl_, &gl_)); });
        ASSERT_TRUE(eventually([&] { return waiterOn(*view); })) << "the submit never waited for the lock";
        client_->unlock(id);
        submitter.join();

        EXPECT_EQ(submitted.load(), Veyr_ErrorCode_None);
        EXPECT_EQ(view->index(), c.indexAfter);
        EXPECT_EQ(view->frameNumber(0, 0), 1);
        EXPECT_EQ(view->frameNumber(1, 0), 2);
        EXPECT_EQ(view->at<uint32_t>(Layout::lock), 0u) << "every hold was given back";
    }
}

// Held past the bound, the lock fails the submit as any lock failure does (its index stays);
// the application's unlock still works, and the next lock and submit find the lock free.
TEST_F(CompositorLockOrderTest, LockHeldPastTheBoundFailsTheSubmitOnly)
{
    const int32_t id = ready();
    auto view = block();

    client_->lock(id);
    std::atomic<Veyr_ErrorCode> submitted{Veyr_ErrorCode_None};
    std::thread submitter([&] { submitted = submit(submitInfo(id, &gl_, &gl_)); });
    submitter.join();
    EXPECT_EQ(submitted.load(), Veyr_ErrorCode_UnknownError);
    EXPECT_EQ(log_->count("Error submitting: Layer block lock not taken within 250 ms"), 1u);
    EXPECT_EQ(view->index(), 0);
    client_->unlock(id);
    EXPECT_EQ(view->index(), 1);
    EXPECT_EQ(view->at<uint32_t>(Layout::lock), 0u);

    client_->lock(id);
    client_->unlock(id);
    EXPECT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_None);
    EXPECT_EQ(view->index(), 1);
    EXPECT_EQ(view->at<uint32_t>(Layout::lock), 0u);
}

// The render-pose wait used to run a deferred publication under the backend state's lock: a
// submit holding the layer table waited for that lock, the application's unlock for the table,
// and the publication for the unlock, until the group's bound failed the publication.
TEST_F(CompositorLockOrderTest, DeferredPublicationWaitsForTheUnlockWhileAnotherThreadSubmits)
{
    constexpr int32_t kUnknownLayer = 99;
    Veyr::Config<Veyr::ConfigKeys::compositorClientSyncSubmit>::set(true);
    backend_->knobs.deferringFences = true;
    // The render-pose wait's fence wait, which comes before the publication and its bound, holds
    // the wait until the submit below has had its chance to take the layer table.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> fenceWaiting{false};
    backend_->knobs.fenceWait = [opened, &fenceWaiting] {
        fenceWaiting = true;
        opened.wait();
    };
    makeClient();
    client_->setBackend(backend_.get());
    connect();
    // The mirror's unlock flips no index: what the block shows is the publication's flip alone.
    const int32_t mirror = createLayer(kMirrorType).layerId;
    const int32_t other = createLayer().layerId;
    auto view = block(0);
    ASSERT_EQ(submit(submitInfo(mirror, &gl_, &gl_)), Veyr_ErrorCode_None);
    ASSERT_EQ(view->index(), 0) << "the group waits for the render-pose wait";

    client_->lock(mirror);
    std::atomic<Veyr_ErrorCode> waited{Veyr_ErrorCode_UnknownError};
    std::thread poseWait([&] { waited = client_->waitForRenderPose(nullptr); });
    EXPECT_TRUE(eventually([&] { return fenceWaiting.load(); })) << "the render-pose wait never waited for its fence";
    // A submit whose first entry it warns about under the layer table's lock, before its copy
    // needs the backend state: once the warning shows, it holds the table. A submit that waits
    // for the publication before it takes the table shows none until then.
    const Veyr_CompositorLayerSubmitInfo group[] = {submitInfo(kUnknownLayer, &gl_, &gl_),
                                                    submitInfo(other, &gl_, &gl_)};
    std::atomic<Veyr_ErrorCode> submitted{Veyr_ErrorCode_UnknownError};
    std::thread submitter([&] { submitted = client_->submitGroup(group, 2); });
    const std::string warned = "Invalid layerId (" + std::to_string(kUnknownLayer) + ") provided to group submit.";
    (void)eventually([&] { return log_->contains(Veyr::LogLevel::Warning, warned); }, std::chrono::seconds(1));
    gate.set_value();
    EXPECT_TRUE(eventually([&] { return waiterOn(*view); })) << "the publication never waited for the lock";
    client_->unlock(mirror);
    poseWait.join();
    submitter.join();

    EXPECT_EQ(waited.load(), Veyr_ErrorCode_None);
    EXPECT_EQ(log_->count("Error submitting: Layer block lock not taken within 250 ms"), 0u);
    EXPECT_EQ(view->index(), 1) << "published by the render-pose wait";
    EXPECT_EQ(submitted.load(), Veyr_ErrorCode_None) << "the other layer's group is deferred in its turn";
    EXPECT_EQ(view->at<uint32_t>(Layout::lock), 0u) << "every hold was given back";
}

} // namespace
