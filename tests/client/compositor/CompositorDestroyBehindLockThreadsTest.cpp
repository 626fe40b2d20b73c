// ctest-labels: threads
// A destroy while many application threads are in calls that wait for a layer's block lock the
// compositor keeps: the destroy takes about one lock bound, however many threads wait. Driven
// through the C functions on a client behind a handle, with the submission tests' backend given
// through setBackend.
#include "SubmissionFixture.h"

#include "client/capi/HandleRegistry.h"
#include "client/capi/HiddenEntryPoints.h"

#include <VeyrClient.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kMirrorType = -65536;
constexpr int kThreads = 16;

// How many of the threads read the mirror; the others submit.
struct BehindLockCase {
    int mirrorThreads;
    const char* name;
};

void PrintTo(const BehindLockCase& c, std::ostream* os) { *os << c.name; }

class DestroyBehindLockTest : public CompositorFixture, public ::testing::WithParamInterface<BehindLockCase> {
protected:
    DestroyBehindLockTest()
    {
        Config<ConfigKeys::renderTexturePortsDir>::set(home_.path() + "/");
        // The compositor reads no frames: only the locks it is told to hold are taken on its side.
        Sim::Options options;
        options.socketPath = socketPath_;
        options.logRequests = false;
        options.readFrames = false;
        compositor_ = std::make_unique<Sim::SimCompositor>(options);
        backend_ = std::make_shared<SubmissionBackend>(*alm_);
    }

    ~DestroyBehindLockTest() override
    {
        if (handle_)
            veyr_Compositor_destroy(handle_);
        backend_.reset();
    }

    // A client behind a handle, connected and drawing with the test backend.
    void makeHandle()
    {
        auto client = std::make_shared<VeyrCompositorClient>(*alm_, false);
        client->setBackend(backend_.get());
        handle_ = registerCompositor(client);
        compositor_->start();
        ASSERT_TRUE(eventually([&] { return client->isReady(); })) << "the client never connected";
    }

    std::string guidOf(int32_t clientType) const
    {
        for (const auto& layer : compositor_->layers())
            if (layer.clientType == clientType)
                return layer.guid;
        return {};
    }

    std::shared_ptr<SubmissionBackend> backend_;
    Veyr_Compositor handle_ = nullptr;
    Veyr_GLTexture gl_ = glTexture();
};

// Each call that got the mirror's or the submission's lock after the destroy began waited the
// whole lock bound anew, one after another: 16 threads made the destroy last about 4 s.
TEST_P(DestroyBehindLockTest, DestroyTakesAboutOneLockBoundWhateverTheNumberOfThreads)
{
    makeHandle();
    Veyr_VulkanTexture mirror{};
    ASSERT_EQ(veyr_c_0(handle_, &mirror.header, nullptr, nullptr), Veyr_ErrorCode_None);
    Veyr_CompositorLayerCreateInfo info{};
    info.layerType = Veyr_CompositorLayerType_Base;
    Veyr_CompositorLayer layer{};
    ASSERT_EQ(veyr_Compositor_createLayer(handle_, &info, &layer), Veyr_ErrorCode_None);
    ASSERT_NE(layer.layerId, 0);
    const Veyr_CompositorLayerSubmitInfo submit = submitInfo(layer.layerId, &gl_, &gl_);
    ASSERT_EQ(veyr_Compositor_submit(handle_, &submit, 1), Veyr_ErrorCode_None);
    // Held well past every wait of the test; the compositor's stop lets them go.
    ASSERT_TRUE(compositor_->holdBlockLock(guidOf(kMirrorType), 30s));
    ASSERT_TRUE(compositor_->holdBlockLock(guidOf(0), 30s));

    const Veyr_Compositor handle = handle_;
    std::atomic<int> inCalls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const bool reads = t < GetParam().mirrorThreads;
        threads.emplace_back([&, reads] {
            // Until a call finds the handle gone; a lock not taken within its bound fails the
            // call (UnknownError), and the thread calls again.
            Veyr_ErrorCode code;
            do {
                ++inCalls;
                if (reads) {
                    Veyr_VulkanTexture out{};
                    code = veyr_c_0(handle, &out.header, nullptr, nullptr);
                } else {
                    code = veyr_Compositor_submit(handle, &submit, 1);
                }
            } while (code != Veyr_ErrorCode_API_InvalidArgument);
        });
    }
    while (inCalls < kThreads)
        std::this_thread::yield();
    // Into the lock's wait and the queues behind it, as far as a pause gets them there.
    std::this_thread::sleep_for(100ms);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(veyr_Compositor_destroy(handle_), Veyr_ErrorCode_None);
    const auto took = std::chrono::steady_clock::now() - start;
    handle_ = nullptr;
    for (auto& thread : threads)
        thread.join();
    // One bound (250 ms), and a margin for sanitizers on a loaded machine.
    EXPECT_LT(took, kLayerBlockLockBound + 500ms)
        << "the destroy took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(, DestroyBehindLockTest,
                         ::testing::Values(BehindLockCase{kThreads, "Mirror"}, BehindLockCase{0, "Submit"},
                                           BehindLockCase{kThreads / 2, "MirrorAndSubmit"}),
                         [](const ::testing::TestParamInfo<BehindLockCase>& info) { return info.param.name; });

} // namespace
