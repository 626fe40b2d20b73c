// macOS frame submission against veyr-sim-compositor run as its own program in the macOS block
// form: the borrowed backend comes from the macOS selection (its OpenGL factory plays the
// submission test backend), records name surfaces, submit times come from the steady clock,
// and the buffer index flips under the block's spin-lock word.
// ctest-labels: threads
#include "MacCompositorProgram.h"
#include "client/compositor/SubmissionBackend.h"

#include "backends/macos/MacBackendCandidates.h"
#include "client/compositor/CompositorClientData.h"
#include "client/compositor/CompositorLayerSharedMem.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "client/compositor/macos/PlatformLayerBlock.h"
#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "platform/macos/standin/SurfaceControls.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

// Drives real frame submissions from a client to a separate compositor process and checks what
// lands in the shared layer block. The fixture starts the compositor, swaps the backend factories
// for counting ones, connects a client and creates one 64 x 32 layer; the tests then submit
// through that client. Each eye has two records, and the buffer index flips once both eyes have
// been submitted, under the lock word that the compositor's reader also takes. The tests inspect
// the block directly and, for surfaces, the compositor's log.
constexpr int32_t kLayerWidth = 64;
constexpr int32_t kLayerHeight = 32;
constexpr Veyr_TextureBounds kWhole{0, 0, 1, 1};

// The id also sets the timestamp, so poses of different frames differ: id 3 gives timestamp 31.
// Orientation and position are the same for every id.
Veyr_Pose testPose(uint64_t id)
{
    Veyr_Pose p{};
    p.id = id;
    p.timestamp = id * 10 + 1;
    p.orientation = {0.1f, 0.2f, 0.3f, 0.9f};
    p.position = {7, 8, 9};
    return p;
}

// Keeps the texture pointers as given, so the textures must outlive the submit call. A null
// pointer leaves that eye out, which is how a test submits one eye at a time.
Veyr_CompositorLayerSubmitInfo submitInfo(int32_t layerId, const Veyr_CompositorTexture* left,
                                          const Veyr_CompositorTexture* right, uint64_t poseId)
{
    Veyr_CompositorLayerSubmitInfo info{};
    info.layerId = layerId;
    info.pose = testPose(poseId);
    info.left = {left, kWhole};
    info.right = {right, kWhole};
    return info;
}

// Uses the steady clock so that the result can be compared directly with a record's submitTimeNs.
int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Owns everything a submission needs. The order matters: the factories are replaced before the
// client exists, and they are put back only after the client is gone, because the replacements
// capture this fixture.
class MacSubmissionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Config<ConfigKeys::disableOpenGL>::set(false);
        // Saved before anything below can fail, since TearDown runs even after a failed SetUp and
        // writes this copy back.
        saved_ = macBackendCandidates();
        compositor_.start(home_.path(), kLayerWidth, kLayerHeight);
        // A fatal assertion inside start() only leaves start(), so its failure has to be tested
        // for here to stop the set-up.
        if (HasFatalFailure())
            return;
        macBackendCandidates().makeAppleGLBorrowedBackend = [this](AppLifecycleManager& alm,
                                                                    const Veyr_CompositorTexture&) {
            ++borrowed_;
            auto made = std::make_unique<SubmissionBackend>(alm, true);
            // The raw pointer is taken before ownership moves to the caller. It only observes the
            // backend and must not be used once the backend is destroyed.
            backend_ = made.get();
            return std::unique_ptr<IRenderingBackend>(std::move(made));
        };
        // Metal has no usable backend here, but a call is still counted, so a wrong choice of
        // factory shows up in borrowed_.
        macBackendCandidates().makeMetalBorrowedBackend = [this](auto&&...) -> MacBackendCandidates::Shared {
            ++borrowed_;
            return nullptr;
        };

        client_ = std::make_unique<VeyrCompositorClient>(alm_, false);
        // The connection is made in the background, so createLayer has to wait until the client
        // reports ready.
        ASSERT_TRUE(eventually([&] { return client_->isReady(); })) << "the client never connected";
        client_->createLayer(VeyrCompositorLayerCreateInfo{}, layer_);
        ASSERT_GT(layer_.layerId, 0);
        ASSERT_EQ(layer_.width, kLayerWidth);
        ASSERT_EQ(layer_.height, kLayerHeight);
        // The layer list is reached through its lock, while the shared pointer copied into info_
        // keeps this layer's entry alive after the lock is released at the end of SetUp.
        auto layers = client_->data().layers.lock();
        info_ = layers->layerById(layer_.layerId);
    }
    void TearDown() override
    {
        // The test's own hold on the layer goes first, then the client, and the compositor stops
        // last so that the client does not lose its peer while shutting down. Both resets are
        // harmless if SetUp ended early and left the pointers null.
        info_.reset();
        client_.reset();
        macBackendCandidates() = saved_;
        Config<ConfigKeys::disableOpenGL>::set(false);
        compositor_.stop();
    }

    // Submits a group of one layer. Passing one texture and one null submits a single eye.
    Veyr_ErrorCode submit(const Veyr_CompositorTexture* left, const Veyr_CompositorTexture* right, uint64_t poseId)
    {
        const Veyr_CompositorLayerSubmitInfo info = submitInfo(layer_.layerId, left, right, poseId);
        return client_->submitGroup(&info, 1);
    }
    LayerBlock& block() const { return *info_->block; }
    // An atomic acquire load, because the compositor process can change this word at any moment.
    uint32_t lockWord() const { return __atomic_load_n(&block().lock, __ATOMIC_ACQUIRE); }
    std::string compositorLog() const { return compositor_.log(); }

    TempHome home_;
    LogCapture log_;
    AppLifecycleManager alm_{false};
    MacCompositorProgram compositor_;
    MacBackendCandidates saved_;
    int borrowed_ = 0;
    SubmissionBackend* backend_ = nullptr;
    std::unique_ptr<VeyrCompositorClient> client_;
    Veyr_CompositorLayer layer_{};
    std::shared_ptr<ClientLayerInfo> info_;
};

// Callers pass the address of the header member, so the whole texture object must stay alive
// during the submission.
Veyr_GLTexture glTexture()
{
    Veyr_GLTexture texture{};
    texture.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
    texture.textureId = 7;
    return texture;
}

TEST_F(MacSubmissionTest, RecordsNameSurfacesTheCompositorFindsAtTheLayersSize)
{
    static_assert(std::is_base_of_v<CompositorLayerSharedMemMacOS, LayerBlock> && sizeof(LayerBlock) == 1008,
                  "the flavour maps the 1008-byte block");
    EXPECT_EQ(layerBlockSize(), 1008u) << "the flavour's objects make and map the macOS block";
    const Veyr_GLTexture texture = glTexture();
    const int64_t before = steadyNanoseconds();
    ASSERT_EQ(submit(&texture.header, &texture.header, 1), Veyr_ErrorCode_None);
    const int64_t after = steadyNanoseconds();
    EXPECT_EQ(borrowed_, 1) << "the OpenGL texture chose the Apple OpenGL borrowed backend";
    ASSERT_NE(backend_, nullptr);

    // The index starts at 0, so the first complete frame is written to buffer 0 and the flip then
    // makes the index 1.
    EXPECT_EQ(loadBufferIndex(block()), 1) << "published: the index names the other buffer";
    EXPECT_EQ(lockWord(), 0u) << "the lock word is free after the flip";
    std::vector<uint32_t> surfaces;
    for (int eye = 0; eye < 2; ++eye) {
        SCOPED_TRACE(eye);
        // The second subscript is the buffer: the first frame's records are in buffer 0, although
        // the index already reads 1.
        const CompositorLayerEyeRecord& record = block().eyes[eye][0];
        EXPECT_TRUE(record.renderTexture.isSet());
        ASSERT_NE(record.renderTexture.surfaceId, 0u);
        EXPECT_TRUE(MacStandIn::surfaceExists(record.renderTexture.surfaceId));
        surfaces.push_back(record.renderTexture.surfaceId);
        EXPECT_GE(record.submitTimeNs, before) << "a steady-clock time, not the system clock's";
        EXPECT_LE(record.submitTimeNs, after);
        // The frame number advances per eye and not per frame: the left eye gets 1 and the right
        // eye 2.
        EXPECT_EQ(record.frameNumber, eye + 1);
        EXPECT_EQ(record.poseId, 1u);
    }
    EXPECT_NE(surfaces[0], surfaces[1]) << "each eye has a surface of its own";

    // The program looked each named surface up and found it at the layer's size.
    const std::string guid = info_->guid;
    // The compositor reads and logs in its own time, so the test polls for the right eye's line
    // before it checks the lines of both eyes.
    ASSERT_TRUE(eventually([&] {
        const std::string text = compositorLog();
        return text.find("layer " + guid + " right: surface ") != std::string::npos;
    })) << compositorLog();
    const std::string text = compositorLog();
    for (int eye = 0; eye < 2; ++eye) {
        const std::string line =
            MacCompositorProgram::surfaceLine(guid, eye, surfaces[static_cast<size_t>(eye)], kLayerWidth, kLayerHeight);
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("skipped"), std::string::npos) << text;
}

TEST_F(MacSubmissionTest, AHolderOfTheLockWordDelaysTheFlip)
{
    const Veyr_GLTexture texture = glTexture();
    ASSERT_EQ(submit(&texture.header, nullptr, 1), Veyr_ErrorCode_None) << "the left eye alone publishes nothing";
    ASSERT_EQ(loadBufferIndex(block()), 0);

    std::atomic<bool> held{false};
    std::atomic<int64_t> releasedAt{0};
    std::thread holder([&] {
        // Taken as the compositor takes it, from 0 to 1; the compositor's reader may have it for
        // a moment, so wait for it to come free.
        for (;;) {
            // Reset on every turn, because a failed compare-exchange overwrites expected with the
            // value it found. Left at 1, the next attempt would succeed on a lock that someone
            // else holds.
            uint32_t expected = 0;
            if (__atomic_compare_exchange_n(&block().lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                break;
            std::this_thread::yield();
        }
        held = true;
        std::this_thread::sleep_for(100ms);
        // Noted before the store that frees the lock. Taken afterwards, it could be later than the
        // return of a submit that had waited correctly.
        releasedAt = steadyNanoseconds();
        __atomic_store_n(&block().lock, 0u, __ATOMIC_RELEASE);
    });
    // No early return while the holder runs: a joinable thread must not be destroyed.
    EXPECT_TRUE(eventually([&] { return held.load(); }));
    // The right eye completes the pair begun above, so this call has to flip and must wait for the
    // lock.
    EXPECT_EQ(submit(nullptr, &texture.header, 1), Veyr_ErrorCode_None);
    const int64_t returnedAt = steadyNanoseconds();
    holder.join();
    // A flip that ignored the lock would return during the holder's 100 ms sleep, well before
    // releasedAt. The join above guarantees that releasedAt has been written.
    EXPECT_GE(returnedAt, releasedAt.load()) << "the flip waited for the holder";
    EXPECT_EQ(loadBufferIndex(block()), 1);
    // Free again: the compositor's reader may hold it for a moment of its own.
    EXPECT_TRUE(eventually([&] { return lockWord() == 0u; })) << lockWord();
}

TEST_F(MacSubmissionTest, TexturesNoBackendTakesGive8000)
{
    const struct {
        const char* name;
        Veyr_GraphicsAPI api;
        bool disableOpenGL;
        // The full list of expected messages: an empty one means the refusal must log nothing.
        std::vector<std::pair<LogLevel, std::string>> lines;
    } cases[] = {
        {"Vulkan", Veyr_GraphicsAPI_Vulkan, false, {}},
        {"OpenGL disabled", Veyr_GraphicsAPI_OpenGL, true,
         {{LogLevel::Error, "Submission texture is OpenGL but OpenGL is disabled by config"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.disableOpenGL)
            Config<ConfigKeys::disableOpenGL>::set(true);
        Veyr_CompositorTexture texture{};
        texture.graphicsAPI = c.api;
        // Drops messages from SetUp and from the previous case, as the comparison below is exact.
        log_.clear();
        EXPECT_EQ(submit(&texture, &texture, 1), Veyr_ErrorCode_Compositor_UnableToCreateDeviceAndContext);
        EXPECT_EQ(log_.messages(), c.lines);
        // Restored on each turn so that one case's setting does not leak into the next.
        Config<ConfigKeys::disableOpenGL>::set(false);
    }
    EXPECT_EQ(borrowed_, 0) << "no factory was asked";
    EXPECT_FALSE(client_->hasBackend());
}

TEST_F(MacSubmissionTest, SubmissionOnOneThreadWhileOthersWaitForThePose)
{
    const Veyr_GLTexture texture = glTexture();
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    std::atomic<int> waits{0};
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            while (!stop) {
                // No headset here: only the wait for the compositor's frame, which it posts.
                EXPECT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_None);
                // Counted after the wait returns, so the total stands for completed waits.
                ++waits;
            }
        });
    // No early return while the waiters run: a joinable thread must not be destroyed.
    for (uint64_t frame = 1; frame <= 20; ++frame) {
        const Veyr_ErrorCode r = submit(&texture.header, &texture.header, frame);
        EXPECT_EQ(r, Veyr_ErrorCode_None) << "frame " << frame;
        if (r != Veyr_ErrorCode_None)
            break;
    }
    // Proves that the waiters got through while frames were being submitted; without it the test
    // could pass with both threads stuck on their first wait.
    EXPECT_TRUE(eventually([&] { return waits.load() >= 4; }));
    stop = true;
    for (auto& t : waiters)
        t.join();
    // Odd frames go to buffer 0 and even ones to buffer 1, so frame 20 lands in buffer 1 with
    // number 39 for the left eye and 40 for the right.
    EXPECT_EQ(block().eyes[1][1].frameNumber, 40) << "twenty frames of two eyes, the last into buffer 1";
    // Twenty flips from 0 are an even number, so the index is back at 0.
    EXPECT_EQ(loadBufferIndex(block()), 0);
    EXPECT_EQ(lockWord(), 0u);
}

} // namespace
