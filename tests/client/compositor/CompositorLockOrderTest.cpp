// ctest-labels: unit threads
// A group submit of a layer whose block lock the application holds through lock(), on another
// thread: the submit waits for the application's unlock, the unlock never waits for the
// submit, and a lock held past the group's bound fails the submit alone.
#include "SubmissionFixture.h"

#include <atomic>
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

} // namespace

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
