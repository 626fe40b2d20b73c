// The headset object against the simulated service: creation, the capability masks its
// heartbeats carry, registration changes, the heartbeat schedule, the exit flag, and
// destruction (also while the service hangs).
// ctest-labels: threads
#include "client/headset/HeadsetFixture.h"

#include <cstdlib>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;
using Cap = HeadsetCapability;
using namespace std::chrono_literals;

namespace {

class ClientHeadsetTest : public HeadsetFixture {
protected:
    // Tests that ignore the kill signal set it in the store: each test starts without what an
    // earlier one of the same process left, before any headset reads it.
    ClientHeadsetTest() { ignoreKillSignal(false); }

    static void ignoreKillSignal(bool ignore) { Config<ConfigKeys::clientIgnoreServerKillSignal>::set(ignore); }
};

TEST(ClientHeadsetCaps, PublicCapabilitiesMapToServiceCapabilities)
{
    struct Case {
        uint32_t publicCaps;
        ClientType type;
        uint64_t expected;
    };
    const Case cases[] = {
        {Veyr_ClientCapabilities_OrientationTracking, ClientType::Application, mask({Cap::Orientation})},
        {Veyr_ClientCapabilities_PositionTracking, ClientType::Application, mask({Cap::Position})},
        {Veyr_ClientCapabilities_PositionImage, ClientType::Application, mask({Cap::PositionImage})},
        {Veyr_ClientCapabilities_EyeTracking, ClientType::Application, mask({Cap::EyeTracking})},
        {Veyr_ClientCapabilities_GazeDepth, ClientType::Application, mask({Cap::GazeDepth})},
        {Veyr_ClientCapabilities_UserPresence, ClientType::Application, mask({Cap::UserPresence})},
        {Veyr_ClientCapabilities_UserAttentionShift, ClientType::Application, mask({Cap::UserAttentionShift})},
        {Veyr_ClientCapabilities_UserIOD, ClientType::Application, mask({Cap::UserIOD})},
        {Veyr_ClientCapabilities_UserIPD, ClientType::Application, mask({Cap::UserIPD})},
        {Veyr_ClientCapabilities_EyeTorsion, ClientType::Application, mask({Cap::EyeTorsion})},
        {Veyr_ClientCapabilities_EyeShape, ClientType::Application, mask({Cap::EyeShape})},
        {Veyr_ClientCapabilities_EyesImage, ClientType::Application, mask({Cap::EyeImage})},
        {Veyr_ClientCapabilities_EyeballRadius, ClientType::Application, mask({Cap::EyeballRadius})},
        {Veyr_ClientCapabilities_IrisRadius, ClientType::Application, mask({Cap::IrisRadius})},
        {Veyr_ClientCapabilities_PupilRadius, ClientType::Application, mask({Cap::PupilRadius})},
        {Veyr_ClientCapabilities_GazedObjectDetection, ClientType::Application,
         mask({Cap::EyeTracking, Cap::GazeDepth})},
        {Veyr_ClientCapabilities_DirectScreenAccess, ClientType::Application, mask({Cap::DirectScreenAccess})},
        {Veyr_ClientCapabilities_PupilShape, ClientType::Application, mask({Cap::PupilShape})},
        {0x80000000u | 0x40000, ClientType::Application, 0}, // bits no capability names
        {0, ClientType::Compositor, mask({Cap::Compositor_Internal})},
        {Veyr_ClientCapabilities_OrientationTracking, ClientType::Companion,
         mask({Cap::Orientation, Cap::Companion_Internal})},
        {0, ClientType::OtherInternal, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, getHeadsetCaps(c.publicCaps, c.type).mask()) << std::hex << c.publicCaps;
    EXPECT_EQ(0x2fff8u, ClientHeadsetImpl::eyeTrackingCaps); // the names add up to the protocol's mask
}

// The schedule is read from the keep-alives' arrival times as this thread sees them, which are
// never earlier than the arrivals themselves; make's own work (the requester's threads, the
// configuration, the identifier) is no part of it, and a loaded machine may stretch it.
TEST_F(ClientHeadsetTest, FirstHeartbeatAtOnceThenEvery500Milliseconds)
{
    startService();
    const auto start = std::chrono::steady_clock::now();
    make(Veyr_ClientCapabilities_EyeTracking);
    const int64_t made = millisecondsSince(start);
    std::vector<int64_t> arrivals; // milliseconds from start
    ASSERT_TRUE(eventually([&] {
        for (size_t n = keepAlives().size(); arrivals.size() < n;)
            arrivals.push_back(millisecondsSince(start));
        return arrivals.size() >= 5;
    }));
    // A headset that waited a period before its first beat would beat 500 ms after make set its
    // schedule, which is just before make returned.
    EXPECT_LT(arrivals[0] - made, 400) << "the first beat waited for a period";

    const ServiceCommand first = keepAlives().front();
    EXPECT_EQ(mask({Cap::EyeTracking, Cap::HeadsetState, Cap::Metrics}), first.capabilities());
    EXPECT_EQ(0u, first.capabilitiespassive());
    EXPECT_FALSE(first.isinternal());
    ASSERT_EQ(1, first.stringdata_size());
    EXPECT_EQ('/', first.stringdata(0).front());
    EXPECT_EQ(impl().clientGuid(), first.clientguid());
    EXPECT_EQ(36u, first.clientguid().size());
    EXPECT_EQ(21, first.protocolversion());
    EXPECT_EQ(static_cast<uint64_t>(::getpid()), first.processid());
    EXPECT_EQ(1, first.clientversion().major_num());
    EXPECT_EQ(0, first.clientversion().minor_num());
    EXPECT_EQ(1, first.clientversion().build_num());

    // Never early: the thread's k-th beat after its first waits k whole periods, and its first
    // came no earlier than make's start.
    for (size_t k = 1; k < arrivals.size(); ++k)
        EXPECT_GE(arrivals[k], static_cast<int64_t>(k) * 500) << "beat " << k;
    // Every 500 ms: each period waits for the thread to be woken, so a loaded machine stretches
    // it a little; a thread on a period of a second, or one that missed beats, is far beyond
    // this. The first beat is left out, since it also waited for the connection.
    EXPECT_LT(arrivals[4] - arrivals[1], 3 * 750) << "beats at " << arrivals[1] << ", " << arrivals[2] << ", "
                                                   << arrivals[3] << ", " << arrivals[4] << " ms";
}

TEST_F(ClientHeadsetTest, RegistrationChangesBeatAtOnceWithTheNewMasks)
{
    startService();
    ClientHeadsetImpl& h = make(Veyr_ClientCapabilities_OrientationTracking);
    ASSERT_TRUE(eventually([&] { return !keepAlives().empty(); }));

    // Each change is on the wire when the call returns, without waiting for the next beat.
    h.registerCapabilities(Veyr_ClientCapabilities_EyeTracking, true);
    EXPECT_EQ(mask({Cap::Orientation, Cap::HeadsetState, Cap::Metrics}), keepAlives().back().capabilities());
    EXPECT_EQ(mask({Cap::EyeTracking}), keepAlives().back().capabilitiespassive());
    EXPECT_TRUE(h.isRegistered(Veyr_ClientCapabilities_EyeTracking));

    // Registering a passive set again, even actively, changes nothing and sends nothing.
    const size_t before = keepAlives().size();
    h.registerCapabilities(Veyr_ClientCapabilities_EyeTracking, false);
    // A set never registered is not unregistered.
    h.unregisterCapabilities(Veyr_ClientCapabilities_PupilShape);
    for (const auto& k : keepAlives())
        EXPECT_FALSE(HeadsetCapabilities::fromMask(k.capabilities()).contains(Cap::EyeTracking));
    EXPECT_LE(keepAlives().size(), before + 1); // at most the thread's own beat

    // Gazed-object detection activates eye tracking and gaze depth, but is not eye tracking.
    h.registerCapabilities(Veyr_ClientCapabilities_GazedObjectDetection, false);
    EXPECT_EQ(mask({Cap::Orientation, Cap::HeadsetState, Cap::Metrics, Cap::EyeTracking, Cap::GazeDepth}),
              keepAlives().back().capabilities());
    EXPECT_EQ(0u, keepAlives().back().capabilitiespassive());

    // Removing it keeps what eye tracking still needs; removing that too drops both.
    const size_t beforeRemove = keepAlives().size();
    h.unregisterCapabilities(Veyr_ClientCapabilities_GazedObjectDetection);
    EXPECT_LE(keepAlives().size(), beforeRemove + 1);
    h.unregisterCapabilities(Veyr_ClientCapabilities_EyeTracking);
    EXPECT_EQ(mask({Cap::Orientation, Cap::HeadsetState, Cap::Metrics}), keepAlives().back().capabilities());
    EXPECT_FALSE(h.isRegistered(Veyr_ClientCapabilities_EyeTracking));

    // Destruction sends a final beat with nothing registered.
    headset_.reset();
    EXPECT_EQ(0u, keepAlives().back().capabilities());
    EXPECT_EQ(0u, keepAlives().back().capabilitiespassive());
}

TEST_F(ClientHeadsetTest, AForgottenClientIsAskedToExit)
{
    startService();
    LogCapture& log = freshLog();
    make(Veyr_ClientCapabilities_EyeTracking);
    service_->addFault({VeyrSim::Fault::Kind::ForgetClient, ServiceCommand::KEEPALIVE, 0, 1});
    EXPECT_EQ(Veyr_ErrorCode_None, beat());
    EXPECT_TRUE(alm_->shouldExit());
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Lost connection to the service, exiting now"));
}

TEST_F(ClientHeadsetTest, AForgottenClientConfiguredToIgnoreItOnlyUpdatesItsSlots)
{
    ignoreKillSignal(true);
    startService();
    make(Veyr_ClientCapabilities_EyeTracking);
    service_->addFault({VeyrSim::Fault::Kind::ForgetClient, ServiceCommand::KEEPALIVE, 0, -1});
    EXPECT_EQ(Veyr_ErrorCode_None, beat());
    EXPECT_EQ(Veyr_ErrorCode_None, slot(DataType::ETResults).first);
    EXPECT_FALSE(alm_->shouldExit());
}

TEST_F(ClientHeadsetTest, AnInternalClientWithoutServiceIsNotBuilt)
{
    LogCapture& log = freshLog();
    EXPECT_EQ(nullptr, ClientHeadset::make(*alm_, Veyr_ClientCapabilities_EyeTracking, ClientType::Compositor));
    EXPECT_TRUE(alm_->shouldExit());
    EXPECT_TRUE(log.contains(LogLevel::Warning, "Unable to connect to service, exiting immediately"));
}

TEST_F(ClientHeadsetTest, AnInternalClientIgnoringTheKillSignalIsBuiltAndBeats)
{
    ignoreKillSignal(true);
    make(Veyr_ClientCapabilities_EyeTracking, ClientType::Companion);
    EXPECT_FALSE(alm_->shouldExit());
    startService();
    ASSERT_TRUE(eventually([&] { return !keepAlives().empty(); }));
    const ServiceCommand k = keepAlives().back();
    EXPECT_TRUE(k.isinternal());
    EXPECT_TRUE(HeadsetCapabilities::fromMask(k.capabilities()).contains(Cap::Companion_Internal));
}

TEST_F(ClientHeadsetTest, AnInternalClientWithServiceBeatsAtConstruction)
{
    startService();
    make(Veyr_ClientCapabilities_OrientationTracking, ClientType::Compositor);
    // The construction beat is on the wire before make returns.
    ASSERT_FALSE(keepAlives().empty());
    EXPECT_EQ(mask({Cap::Orientation, Cap::HeadsetState, Cap::Metrics, Cap::Compositor_Internal}),
              keepAlives().front().capabilities());
    EXPECT_TRUE(keepAlives().front().isinternal());
    EXPECT_FALSE(alm_->shouldExit());
}

TEST_F(ClientHeadsetTest, TwoObjectsWithoutManagerShareThePartialOne)
{
    startService();
    auto a = ClientHeadset::makeWithoutALM(Veyr_ClientCapabilities_EyeTracking);
    auto b = ClientHeadset::makeWithoutALM(Veyr_ClientCapabilities_OrientationTracking);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(&a->alm(), &b->alm());
    EXPECT_EQ(&a->alm(), &a->appLifecycleManager());
    EXPECT_EQ(ClientType::Application, a->clientType());
    std::weak_ptr<AppLifecycleManager> partial = AppLifecycleManager::getOrMakePartialALM();
    a.reset();
    EXPECT_FALSE(partial.expired());
    EXPECT_FALSE(b->alm().shouldExit());
    b.reset();
    EXPECT_TRUE(partial.expired());
}

// A service that took a request and never answers must not hold up the application's teardown.
TEST_F(ClientHeadsetTest, DestroyingReturnsPromptlyWhileTheServiceHangs)
{
    startService();
    make(Veyr_ClientCapabilities_EyeTracking);
    ASSERT_TRUE(eventually([&] { return !keepAlives().empty(); }));
    service_->addFault({VeyrSim::Fault::Kind::Hang, VeyrSim::Fault::anyOp, 0, -1});
    // Let the heartbeat thread get stuck in a beat, holding the heartbeat lock.
    const size_t seen = keepAlives().size();
    ASSERT_TRUE(eventually([&] { return keepAlives().size() > seen; }));

    const auto start = std::chrono::steady_clock::now();
    headset_.reset();
    EXPECT_LT(millisecondsSince(start), 2000);
    alm_.reset(); // joins the heartbeat and requester threads
    EXPECT_LT(millisecondsSince(start), 4000);
}

} // namespace
