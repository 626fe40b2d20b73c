// ctest-labels: threads
// Peers that stop partway through a reply, or never begin it, for each kind of reply the
// library waits for (a layer's creation, the compositor's heartbeat, the headset's keep-alive, a
// command): every call returns within its time-out and a second, every destroy within a second,
// and every thread of the objects ends. Driven through the C functions against the simulated
// services in this process.
#include "LocalSimCompositor.h"
#include "LocalSimService.h"
#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"
#include "support/Eventually.h"
#include "support/TempHome.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace Sim = VeyrSim::Compositor;
using VeyrTest::eventually;
using namespace std::chrono_literals;

// The threads the headset and compositor objects start, by the first 15 characters of their
// names (all the system keeps).
size_t objectThreads()
{
    static const char* const names[] = {"RemoteRequester", "CompositorHeart", "ClientHeartbeat"};
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return 0;
    size_t count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (!std::getline(comm, name))
            continue;
        for (const char* known : names)
            if (name == known)
                ++count;
    }
    ::closedir(dir);
    return count;
}

// Where a peer falls silent in its reply.
enum class Stall { Nothing, InHeader, InPayload };

struct StallCase {
    const char* name;
    Stall stall;
};

const StallCase stalls[] = {
    {"nothing of the reply", Stall::Nothing},
    {"half the header", Stall::InHeader},
    {"the header and a byte of the payload", Stall::InPayload},
};

// The reply's bytes sent before the silence (the header is 4).
int64_t bytesBefore(Stall stall) { return stall == Stall::InHeader ? 2 : 5; }

VeyrSim::Fault serviceStall(Stall stall, int op)
{
    if (stall == Stall::Nothing)
        return {VeyrSim::Fault::Kind::Hang, op, 0, 1};
    return {VeyrSim::Fault::Kind::StallMidReply, op, bytesBefore(stall), 1};
}

Sim::Fault compositorStall(Stall stall, int type, Sim::Fault::Scope scope)
{
    if (stall == Stall::Nothing)
        return Sim::Fault(Sim::Fault::Kind::Hang, type, 0, 1, scope);
    return Sim::Fault(Sim::Fault::Kind::StallMidReply, type, bytesBefore(stall), 1, scope);
}

// Both simulated services, each in a home of its own; stop ends every connection they hold.
class Peers {
public:
    // Both sockets are named before either service starts a thread.
    Peers() : compositor_(VeyrTest::startLocalSimCompositor(home_.path())) { service_.start(); }

    VeyrSim::SimService& service() { return service_.service(); }
    Sim::SimCompositor& compositor() { return *compositor_; }

    size_t serviceReceived(int op)
    {
        size_t n = 0;
        for (const auto& command : service().received())
            n += command.op() == op ? 1 : 0;
        return n;
    }
    size_t compositorReceived(int type)
    {
        size_t n = 0;
        for (const auto& request : compositor().received())
            n += request.messagetype() == type ? 1 : 0;
        return n;
    }

    void stop()
    {
        compositor_.reset();
        service_.stop();
    }

private:
    VeyrTest::TempHome home_;
    VeyrTest::LocalSimService service_{VeyrTest::LocalSimService::Start::Later};
    std::unique_ptr<Sim::SimCompositor> compositor_;
};

// Runs the step on a thread of its own and waits up to the limit for it to end. A step still
// running then hangs: the peers are stopped, which ends every read of theirs, so that the step
// can be joined and the test go on to report it.
bool endsWithin(std::chrono::milliseconds limit, Peers& peers, const std::function<void()>& step)
{
    std::atomic<bool> done{false};
    std::thread thread([&] {
        step();
        done = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const bool ended = eventually([&] { return done.load(); }, limit);
    if (!ended)
        peers.stop();
    thread.join();
    if (!ended)
        ADD_FAILURE() << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                      << " ms after its start, once the peers had stopped";
    return ended;
}

class StalledRepliesTest : public ::testing::Test {
protected:
    StalledRepliesTest() : threadsBefore_(objectThreads()) {}

    Veyr_Headset makeHeadset()
    {
        Veyr_Headset headset = nullptr;
        EXPECT_EQ(veyr_createHeadset(Veyr_ClientCapabilities_OrientationTracking, &headset), Veyr_ErrorCode_None);
        return headset;
    }

    Veyr_Compositor makeCompositor(Veyr_Headset headset)
    {
        Veyr_Compositor handle = nullptr;
        EXPECT_EQ(veyr_Headset_createCompositor(headset, &handle), Veyr_ErrorCode_None);
        EXPECT_TRUE(eventually([&] {
            bool ready = false;
            return veyr_Compositor_isReady(handle, &ready) == Veyr_ErrorCode_None && ready;
        })) << "the compositor never connected";
        return handle;
    }

    // Each destroy returns within a second, whatever the peer does.
    void destroyWithinASecond(Peers& peers, Veyr_Compositor compositor, Veyr_Headset headset)
    {
        if (compositor) {
            EXPECT_TRUE(endsWithin(1s, peers, [&] { veyr_Compositor_destroy(compositor); }))
                << "veyr_Compositor_destroy took more than a second";
        }
        EXPECT_TRUE(endsWithin(1s, peers, [&] { veyr_Headset_destroy(headset); }))
            << "veyr_Headset_destroy took more than a second";
    }

    // Every thread the objects started ends once they are gone.
    void expectNoThreadLeft()
    {
        EXPECT_TRUE(eventually([&] { return objectThreads() <= threadsBefore_; }, 5s))
            << objectThreads() << " threads of the objects left, " << threadsBefore_ << " before";
    }

    // Runs the case once for each stall, on peers of its own and a headset made on them; every
    // thread the objects started has ended after each run.
    void forEachStall(const std::function<void(Stall, Peers&, Veyr_Headset)>& run)
    {
        for (const StallCase& c : stalls) {
            SCOPED_TRACE(c.name);
            Peers peers;
            run(c.stall, peers, makeHeadset());
            expectNoThreadLeft();
        }
    }

    // A connected compositor of the headset whose peer stalls its next reply of the type, and
    // how many requests of that type the peer had taken before.
    struct StalledCompositor {
        Veyr_Compositor handle;
        size_t requestsBefore;
    };
    StalledCompositor makeStalledCompositor(Peers& peers, Veyr_Headset headset, Stall stall, int type,
                                            Sim::Fault::Scope scope)
    {
        const Veyr_Compositor handle = makeCompositor(headset);
        const size_t before = peers.compositorReceived(type);
        peers.compositor().addFault(compositorStall(stall, type, scope));
        return {handle, before};
    }

    const size_t threadsBefore_;
};

// A layer's creation (time-out 1 s) used to wait for ever for the rest of a reply that had
// begun.
TEST_F(StalledRepliesTest, LayerCreationReturnsWithinItsTimeOut)
{
    forEachStall([&](Stall stall, Peers& peers, Veyr_Headset headset) {
        const Veyr_Compositor compositor =
            makeStalledCompositor(peers, headset, stall, Veyr::NEW_CLIENT, Sim::Fault::Scope::Layer).handle;
        Veyr_CompositorLayerCreateInfo info{};
        info.layerType = Veyr_CompositorLayerType_Base;
        Veyr_CompositorLayer layer{};
        Veyr_ErrorCode created = Veyr_ErrorCode_UnknownError;
        EXPECT_TRUE(endsWithin(2s, peers, [&] { created = veyr_Compositor_createLayer(compositor, &info, &layer); }))
            << "veyr_Compositor_createLayer took more than its second and another";
        EXPECT_EQ(created, Veyr_ErrorCode_None) << "no whole answer is a refusal";
        EXPECT_EQ(layer.layerId, 0);
        destroyWithinASecond(peers, compositor, headset);
    });
}

// A layer's creation on a compositor being destroyed whose exchange fails within the grace (the
// compositor goes away and its connection ends) used to fail with UnknownError: it ends as a
// refusal, as one whose reply did not come.
TEST_F(StalledRepliesTest, CompositorDestroyedWhileItsPeerGoesAwayEndsALayerCreationAsARefusal)
{
    forEachStall([&](Stall stall, Peers& peers, Veyr_Headset headset) {
        const StalledCompositor stalled =
            makeStalledCompositor(peers, headset, stall, Veyr::NEW_CLIENT, Sim::Fault::Scope::Layer);
        const Veyr_Compositor compositor = stalled.handle;
        const size_t before = stalled.requestsBefore;
        std::atomic<bool> done{false};
        std::atomic<Veyr_ErrorCode> created{Veyr_ErrorCode_UnknownError};
        Veyr_CompositorLayer layer{};
        std::thread call([&] {
            Veyr_CompositorLayerCreateInfo info{};
            info.layerType = Veyr_CompositorLayerType_Base;
            created = veyr_Compositor_createLayer(compositor, &info, &layer);
            done = true;
        });
        EXPECT_TRUE(eventually([&] { return peers.compositorReceived(Veyr::NEW_CLIENT) > before; }))
            << "the layer's request never came";
        EXPECT_TRUE(endsWithin(1s, peers, [&] { veyr_Compositor_destroy(compositor); }))
            << "veyr_Compositor_destroy took more than a second";
        // Well within the grace: the call's exchange now fails with the end of the connection.
        peers.stop();
        EXPECT_TRUE(eventually([&] { return done.load(); }, 5s)) << "the call never ended";
        call.join();
        EXPECT_EQ(created.load(), Veyr_ErrorCode_None) << "no whole answer is a refusal";
        EXPECT_EQ(layer.layerId, 0);
        EXPECT_TRUE(endsWithin(1s, peers, [&] { veyr_Headset_destroy(headset); }))
            << "veyr_Headset_destroy took more than a second";
    });
}

// A compositor whose heartbeat was inside a stalled reply used to hold its destroy for ever:
// the heartbeat was joined before the requester's kill signal fired.
TEST_F(StalledRepliesTest, CompositorDestroyEndsAHeartbeatInsideAStalledReply)
{
    forEachStall([&](Stall stall, Peers& peers, Veyr_Headset headset) {
        const StalledCompositor stalled =
            makeStalledCompositor(peers, headset, stall, Veyr::HEARTBEAT, Sim::Fault::Scope::Any);
        const Veyr_Compositor compositor = stalled.handle;
        const size_t before = stalled.requestsBefore;
        EXPECT_TRUE(eventually([&] { return peers.compositorReceived(Veyr::HEARTBEAT) > before; }))
            << "no heartbeat came";
        // The heartbeat's read of the part that came.
        std::this_thread::sleep_for(100ms);
        destroyWithinASecond(peers, compositor, headset);
    });
}

// A headset whose keep-alive was inside a stalled reply used to hold its destroy for ever: the
// destructor waits for the lock the heartbeat holds across the exchange.
TEST_F(StalledRepliesTest, HeadsetDestroyEndsAKeepAliveInsideAStalledReply)
{
    forEachStall([&](Stall stall, Peers& peers, Veyr_Headset headset) {
        const int keepAlive = Veyr::ServiceCommand::KEEPALIVE;
        EXPECT_TRUE(eventually([&] { return peers.serviceReceived(keepAlive) > 0; })) << "no keep-alive came";
        const size_t before = peers.serviceReceived(keepAlive);
        peers.service().addFault(serviceStall(stall, keepAlive));
        EXPECT_TRUE(eventually([&] { return peers.serviceReceived(keepAlive) > before; })) << "no keep-alive came";
        std::this_thread::sleep_for(100ms);
        destroyWithinASecond(peers, nullptr, headset);
    });
}

// A command on a thread of its own, asked again until the service has taken it (a request
// still queued when its 100 ms have passed, with no connection yet, say, is given up), whose
// reply the service then stalls as the case says.
class HeldCommand {
public:
    HeldCommand(Peers& peers, Veyr_Headset headset, Stall stall)
    {
        const int op = Veyr::ServiceCommand::GETHEADSETHARDWAREINFO;
        peers.service().addFault(serviceStall(stall, op));
        call_ = std::thread([this, headset] {
            Veyr_HeadsetHardwareInfo info{};
            Veyr_ErrorCode r;
            // The test's flag, not the service's record: the service may be gone by the last
            // answer.
            do
                r = veyr_Headset_getHardwareInfo(headset, &info);
            while (r == Veyr_ErrorCode_Connect_NotConnected && !taken_.load());
            result_ = r;
            done_ = true;
        });
        taken_ = eventually([&] { return peers.serviceReceived(op) > 0; });
        EXPECT_TRUE(taken_.load()) << "the command never came";
    }
    ~HeldCommand() { join(); }
    HeldCommand(const HeldCommand&) = delete;
    HeldCommand& operator=(const HeldCommand&) = delete;

    bool done() const { return done_.load(); }
    Veyr_ErrorCode result() const { return result_.load(); }
    void join()
    {
        if (call_.joinable())
            call_.join();
    }
    // The call ends within a second of what let go of the headset last, as not connected. One
    // still running then is ended by stopping the peers, so that the test goes on to report it.
    void expectEndsNotConnected(Peers& peers, const char* after)
    {
        const bool ended = eventually([&] { return done(); }, 1s);
        EXPECT_TRUE(ended) << "the call went on more than a second after " << after;
        if (!ended)
            peers.stop();
        join();
        if (ended) {
            EXPECT_EQ(result(), Veyr_ErrorCode_Connect_NotConnected);
        }
    }

private:
    std::atomic<bool> taken_{false};
    std::atomic<bool> done_{false};
    std::atomic<Veyr_ErrorCode> result_{Veyr_ErrorCode_None};
    std::thread call_;
};

// A command waits for its reply as long as the headset lives, and a destroy of the headset used
// to leave it waiting for ever (the call holds its own owner, so the object never closed).
TEST_F(StalledRepliesTest, HeadsetDestroyEndsACommandWaitingForItsReply)
{
    forEachStall([&](Stall stall, Peers& peers, Veyr_Headset headset) {
        HeldCommand call(peers, headset, stall);
        // Well past the request's 100 ms: a taken request waits while the headset lives.
        std::this_thread::sleep_for(400ms);
        EXPECT_FALSE(call.done()) << "the call gave up while the headset lived";

        EXPECT_TRUE(endsWithin(1s, peers, [&] { veyr_Headset_destroy(headset); }))
            << "veyr_Headset_destroy took more than a second";
        call.expectEndsNotConnected(peers, "the destroy");
    });
}

// A headset whose handle went while a compositor held it, and whose compositor then went too,
// used to leave a command waiting for ever and its threads running: the hold's end never
// marked the headset closing.
TEST_F(StalledRepliesTest, CompositorDestroyAfterItsHeadsetsEndsACommandWaitingForItsReply)
{
    forEachStall([&](Stall stall, Peers& peers, Veyr_Headset headset) {
        const Veyr_Compositor compositor = makeCompositor(headset);
        HeldCommand call(peers, headset, stall);
        EXPECT_TRUE(endsWithin(1s, peers, [&] { veyr_Headset_destroy(headset); }))
            << "veyr_Headset_destroy took more than a second";
        // Well past the grace: the headset works on for its compositor.
        std::this_thread::sleep_for(400ms);
        EXPECT_FALSE(call.done()) << "the call gave up while the compositor held the headset";

        EXPECT_TRUE(endsWithin(1s, peers, [&] { veyr_Compositor_destroy(compositor); }))
            << "veyr_Compositor_destroy took more than a second";
        call.expectEndsNotConnected(peers, "the compositor's destroy");
    });
}

// A call on a headset being destroyed whose exchange fails within the grace (the service goes
// away and its connection ends) used to return UnknownError: it ends as not connected, as one
// whose reply did not come.
TEST_F(StalledRepliesTest, HeadsetDestroyedWhileTheServiceGoesAwayEndsACommandAsNotConnected)
{
    forEachStall([&](Stall stall, Peers& peers, Veyr_Headset headset) {
        HeldCommand call(peers, headset, stall);
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(call.done()) << "the call gave up while the headset lived";

        EXPECT_TRUE(endsWithin(1s, peers, [&] { veyr_Headset_destroy(headset); }))
            << "veyr_Headset_destroy took more than a second";
        // Well within the grace: the call's exchange now fails with the end of the connection.
        peers.stop();
        EXPECT_TRUE(eventually([&] { return call.done(); }, 5s)) << "the call never ended";
        call.join();
        EXPECT_EQ(call.result(), Veyr_ErrorCode_Connect_NotConnected);
    });
}

} // namespace
