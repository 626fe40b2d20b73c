// The eye-frame wait of the headset object against the simulated service's semaphore: a frame
// in time, a time-out, a lost service, and a heartbeat replacing the signal mid-wait.
// ctest-labels: threads
#include "client/headset/HeadsetQueryFixture.h"

#include <atomic>
#include <set>

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

class ClientHeadsetEyeFrameTest : public HeadsetQueryFixture {
protected:
    size_t locationRequests() const
    {
        size_t n = 0;
        for (const auto& c : service_->received())
            n += c.op() == ServiceCommand::GETEYEFRAMESYNCLOCATION;
        return n;
    }
};

TEST_F(ClientHeadsetEyeFrameTest, FramesArriveWithin200Milliseconds)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeTracking);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Veyr_ErrorCode_None, h.waitForNextEyeFrame()) << i;
    // The location is asked for once and the signal kept.
    EXPECT_EQ(1u, locationRequests());
    ASSERT_TRUE(h.eyeFrameSync() && h.eyeFrameSync()->isValid());
    EXPECT_EQ(service_->eyeFrameSyncName(), h.eyeFrameSync()->name());
}

TEST_F(ClientHeadsetEyeFrameTest, NoFrameTimesOutAfter200Milliseconds)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeTracking);
    ASSERT_EQ(Veyr_ErrorCode_None, h.waitForNextEyeFrame());
    service_->setEyeFramesPaused(true);
    std::this_thread::sleep_for(30ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Veyr_ErrorCode_API_Timeout, h.waitForNextEyeFrame());
    const auto waited = millisecondsSince(start);
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 2000);
    service_->setEyeFramesPaused(false);
    EXPECT_EQ(Veyr_ErrorCode_None, h.waitForNextEyeFrame());
}

TEST_F(ClientHeadsetEyeFrameTest, LostServiceAsksForTheLocationAgainAndReportsNotConnected)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeTracking);
    ASSERT_EQ(Veyr_ErrorCode_None, h.waitForNextEyeFrame());
    service_->stop();
    ASSERT_TRUE(eventually([&] { return beat() == Veyr_ErrorCode_Connect_NotConnected; }));
    EXPECT_FALSE(h.eyeFrameSync() && h.eyeFrameSync()->isValid()) << "a failed beat drops the signal";
    EXPECT_EQ(Veyr_ErrorCode_Connect_NotConnected, h.waitForNextEyeFrame());

    // The service comes back under a new semaphore name; the wait finds it.
    service_->start();
    ASSERT_TRUE(eventually([&] { return beat() == Veyr_ErrorCode_None; }));
    ASSERT_TRUE(eventually([&] { return h.waitForNextEyeFrame() == Veyr_ErrorCode_None; }));
    EXPECT_EQ(service_->eyeFrameSyncName(), h.eyeFrameSync()->name());
}

TEST_F(ClientHeadsetEyeFrameTest, LocationRequestErrorIsReturnedAndAskedAgainNextTime)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeTracking);
    service_->addFault({VeyrSim::Fault::Kind::ErrorCode, ServiceCommand::GETEYEFRAMESYNCLOCATION, 2006, 1});
    EXPECT_EQ(Veyr_ErrorCode_Hardware_Disconnected, h.waitForNextEyeFrame());
    EXPECT_FALSE(h.eyeFrameSync() && h.eyeFrameSync()->isValid());
    EXPECT_EQ(Veyr_ErrorCode_None, h.waitForNextEyeFrame());
    EXPECT_EQ(2u, locationRequests());
}

TEST_F(ClientHeadsetEyeFrameTest, HeartbeatReplacingTheSignalDuringWaitsIsHarmless)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyeTracking);
    std::atomic<bool> stop{false};
    std::set<Veyr_ErrorCode> seen;
    std::atomic<int> waits{0};
    std::thread waiter([&] {
        while (!stop) {
            seen.insert(h.waitForNextEyeFrame());
            ++waits;
        }
    });
    // Every other beat fails: each failure drops the signal while the waiter may be blocked on it.
    // The beats go on until the waiter has waited often enough, however slowly a loaded machine
    // runs it (each wait may take its 200 ms bound); the cap only ends a wait that never returns.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; millisecondsSince(start) < 1500 || (waits <= 10 && millisecondsSince(start) < 60000); ++i) {
        if (i % 2 == 0)
            service_->addFault({VeyrSim::Fault::Kind::ErrorCode, ServiceCommand::KEEPALIVE, 2006, 1});
        beat();
        std::this_thread::sleep_for(3ms);
    }
    stop = true;
    waiter.join();
    EXPECT_GT(waits.load(), 10);
    for (Veyr_ErrorCode e : seen)
        EXPECT_TRUE(e == Veyr_ErrorCode_None || e == Veyr_ErrorCode_API_Timeout) << e;
    EXPECT_GT(locationRequests(), 2u) << "the signal was replaced and asked for again";
}

} // namespace
