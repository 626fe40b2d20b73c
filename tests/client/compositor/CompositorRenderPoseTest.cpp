// ctest-labels: unit
// The render-pose wait with both simulated services in this process: it returns on the
// compositor's frame-sync post with the runtime service's pose, waits out a silent compositor
// for about 200 ms, and answers at once while the compositor is away.
#include "CompositorFixture.h"

#include "SimService.h"
#include "client/headset/ClientHeadsetImpl.h"
#include "client/headset/SharedMemRecords.h"
#include "common/VeyrSyncSignal.h"

#include <chrono>
#include <cstring>
#include <semaphore.h>
#include <string>
#include <vector>
#include <future>
#include <thread>

using namespace VeyrTest;
using namespace std::chrono_literals;
using Veyr::LogLevel;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPoseCaps = Veyr_ClientCapabilities_OrientationTracking | Veyr_ClientCapabilities_PositionTracking;

void plantPose(Veyr::SharedMem::Poses_1& r)
{
    r.frameId = 77;
    r.timestamp = 1234;
    r.poseTimestamp = 5678;
    auto& head = r.slots[0];
    head.orientation = {0.1f, 0.2f, 0.3f, 0.9f};
    head.position = {1.0f, 2.0f, 3.0f};
    head.velocity = {4.0f, 5.0f, 6.0f};
    head.acceleration = {7.0f, 8.0f, 9.0f};
    head.angularVelocity = {10.0f, 11.0f, 12.0f};
    head.angularAcceleration = {13.0f, 14.0f, 15.0f};
    head.tracked = 1;
}

// The planted head pose's fields as the headset gives them (the standing position is the
// headset's own computation and not compared).
std::vector<float> poseFloats(const Veyr_Pose& p)
{
    return {p.orientation.x,     p.orientation.y,     p.orientation.z,     p.orientation.w,
            p.angularVelocity.x, p.angularVelocity.y, p.angularVelocity.z, p.angularAcceleration.x,
            p.angularAcceleration.y, p.angularAcceleration.z, p.position.x, p.position.y,
            p.position.z,        p.velocity.x,        p.velocity.y,        p.velocity.z,
            p.acceleration.x,    p.acceleration.y,    p.acceleration.z};
}

const std::vector<float> kPlanted{0.1f, 0.2f, 0.3f, 0.9f, 10, 11, 12, 13, 14, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// The compositor client of a headset object, with the runtime service publishing a pose.
class RenderPoseTest : public CompositorFixture {
protected:
    RenderPoseTest()
    {
        Veyr::Config<Veyr::ConfigKeys::runtimeIPCPort>::set(home_.path() + "/VeyrService");
        Veyr::Config<Veyr::ConfigKeys::autostartService>::set(false);
        VeyrSim::Options options;
        options.socketPath = home_.path() + "/VeyrService";
        options.logCommands = false;
        service_ = std::make_unique<VeyrSim::SimService>(options);
    }
    ~RenderPoseTest() override
    {
        // The client and the headset before the manager that joins their threads.
        client_.reset();
        headset_.reset();
    }

    // A connected client of a headset whose pose slot is open, and one layer (for the frame
    // sync). The pose the service publishes is plantPose's.
    void ready()
    {
        service_->start();
        VeyrSim::RecordScript script;
        script.poses = plantPose;
        service_->setRecordScript(script);
        headset_ = Veyr::ClientHeadset::make(*alm_, static_cast<Veyr_ClientCapabilities>(kPoseCaps),
                                             Veyr::ClientType::Application);
        ASSERT_TRUE(headset_);
        auto& impl = dynamic_cast<Veyr::ClientHeadsetImpl&>(*headset_);
        {
            auto info = impl.heartbeatData()->heartbeatInfo.lock();
            ASSERT_EQ(impl.sendHeartbeat(info), Veyr_ErrorCode_None);
        }
        client_ = std::make_unique<Veyr::VeyrCompositorClient>(headset_);
        connect();
        ASSERT_GT(createLayer().layerId, 0);
    }

    std::shared_ptr<Veyr::ClientHeadset> headset_;
    std::unique_ptr<VeyrSim::SimService> service_;
};

// A post during the wait ends it at once, with the pose the service publishes now, which
// getLastRenderPose gives afterwards. The post is the test's own, made once the wait blocks
// (the compositor stays paused), so that what the wait did is read from the count the post
// leaves: taken by the wait, the count is 0 again when it returns; a wait that ran out first
// leaves it standing. A machine too busy to post within the wait's 200 ms is what ends a round
// that way, so a few rounds are given; a wait that never takes its post fails them all.
TEST_F(RenderPoseTest, ReturnsOnThePostWithTheCurrentPose)
{
    ready();
    const Veyr_Pose initial = client_->getLastRenderPose();
    EXPECT_EQ(initial.orientation.w, 1.0f);

    compositor_->setFrameSyncPaused(true);
    const std::shared_ptr<Veyr::VeyrSyncSignal> frameSync = client_->data().frameSync.get();
    ASSERT_TRUE(frameSync);
    Veyr::VeyrSyncSignal poster = Veyr::VeyrSyncSignal::open(frameSync->name());
    sem_t* counted = ::sem_open(("/" + frameSync->name().substr(frameSync->name().size() - 20)).c_str(), 0);
    ASSERT_NE(counted, SEM_FAILED);

    Veyr_Pose pose{};
    std::vector<std::string> rounds;
    bool taken = false;
    for (int round = 0; round < 5 && !taken; ++round) {
        pose = Veyr_Pose{};
        auto waiting = std::async(std::launch::async, [&] { return client_->waitForRenderPose(&pose); });
        const bool blocked = eventually([&] {
            return frameSync->isWaiting() || waiting.wait_for(0s) == std::future_status::ready;
        });
        ASSERT_TRUE(blocked);
        poster.signal();
        const auto posted = Clock::now();
        ASSERT_EQ(waiting.get(), Veyr_ErrorCode_None);
        const auto afterPost = Clock::now() - posted;
        int left = -1;
        ASSERT_EQ(::sem_getvalue(counted, &left), 0);
        taken = left == 0 && afterPost < 150ms;
        rounds.push_back("count " + std::to_string(left) + " after " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(afterPost).count()) + " ms");
    }
    ::sem_close(counted);
    ASSERT_TRUE(taken) << "the wait ran out instead of taking the post, in every round: "
                       << ::testing::PrintToString(rounds);

    EXPECT_EQ(pose.id, 77u);
    EXPECT_EQ(poseFloats(pose), kPlanted);
    const Veyr_Pose last = client_->getLastRenderPose();
    EXPECT_EQ(std::memcmp(&last, &pose, sizeof pose), 0);
}

// A compositor that posts nothing costs the wait about 200 ms, and it still gives the pose.
TEST_F(RenderPoseTest, SilentCompositorTimesOut)
{
    ready();
    compositor_->setFrameSyncPaused(true);
    Veyr_Pose pose{};
    const auto start = Clock::now();
    ASSERT_EQ(client_->waitForRenderPose(&pose), Veyr_ErrorCode_None);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(pose.id, 77u);
}

// While the compositor is away both submission and the wait answer at once.
TEST_F(RenderPoseTest, DisconnectedAnswersAtOnce)
{
    ready();
    compositor_->stop();
    ASSERT_TRUE(eventually([&] { return !client_->isReady(); }));
    // A wait on the frame sync takes its 200 ms whatever the machine's load, so a round of the
    // two waits under 200 ms proves neither waited; a busy machine may slow a round down, and a
    // few are given.
    Veyr_Pose pose{};
    std::vector<long> roundsMs;
    for (int round = 0; round < 5 && (roundsMs.empty() || roundsMs.back() >= 200); ++round) {
        const auto start = Clock::now();
        EXPECT_EQ(client_->waitForRenderPose(&pose), Veyr_ErrorCode_Compositor_DisconnectedFromRuntime);
        EXPECT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_Compositor_DisconnectedFromRuntime);
        roundsMs.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    }
    EXPECT_LT(roundsMs.back(), 200) << "the waits took, by round (ms): " << ::testing::PrintToString(roundsMs);
    Veyr_CompositorLayerSubmitInfo info{};
    info.layerId = 1;
    EXPECT_EQ(client_->submitGroup(&info, 1), Veyr_ErrorCode_Compositor_DisconnectedFromRuntime);
    EXPECT_EQ(pose.id, 0u) << "no pose is given";
}

// A null pose only waits; without a headset a pose cannot be asked for.
TEST_F(RenderPoseTest, WithoutAHeadset)
{
    makeClient();
    connect();
    createLayer();
    EXPECT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_None);
    EXPECT_EQ(log_->count("Can not obtain render pose without a ClientHeadset"), 0u);
    Veyr_Pose pose{};
    EXPECT_EQ(client_->waitForRenderPose(&pose), Veyr_ErrorCode_UnknownError);
    EXPECT_TRUE(logged(LogLevel::Error, "Can not obtain render pose without a ClientHeadset"));
}

// The client holds the headset itself: its maker's reference may go first.
TEST_F(RenderPoseTest, OutlivesTheHeadsetHandle)
{
    ready();
    std::weak_ptr<Veyr::ClientHeadset> watch = headset_;
    headset_.reset();
    ASSERT_FALSE(watch.expired());
    Veyr_Pose pose{};
    EXPECT_EQ(client_->waitForRenderPose(&pose), Veyr_ErrorCode_None);
    EXPECT_EQ(pose.id, 77u);
    client_.reset();
    EXPECT_TRUE(watch.expired());
}

} // namespace
