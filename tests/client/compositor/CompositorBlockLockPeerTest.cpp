// ctest-labels: threads
// The layer blocks' locks against a compositor that holds them, played by a process of this
// test on the real shared memory: a group whose locks are held most of the time is published
// within one bound for the whole group, a reconnection leaves a lock this process holds to
// this process until it lets go, and the end of the connection a layer was registered on frees
// its lock, while a connection that lives keeps it.
#include "SubmissionFixture.h"

#include "support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <vector>

using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kMirrorType = -65536;

// The peer's mutex of a block, mapped by name and kept mapped for the child's life, so that a
// block whose name the compositor removed stays reachable.
pthread_mutex_t* mapLock(std::map<std::string, pthread_mutex_t*>& mapped, const std::string& name)
{
    auto found = mapped.find(name);
    if (found != mapped.end())
        return found->second;
    uint8_t* block = mapBlock(name);
    if (!block)
        return nullptr;
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(block + Layout::lock);
    mapped[name] = mutex;
    return mutex;
}

bool commandWaiting()
{
    pollfd in{0, POLLIN, 0};
    return ::poll(&in, 1, 0) > 0;
}

void sleepFor(std::chrono::milliseconds ms)
{
    timespec rest{0, static_cast<long>(std::chrono::nanoseconds(ms).count())};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// The peer stands in for the compositor, another program: its mutexes are the shared memory's,
// taken and freed across processes (and freed by our reconnection), which a ThreadSanitizer in
// the peer cannot follow. Its reports on those mutexes are left off in the peer alone.
std::vector<std::string> peerEnvironment()
{
    const char* options = ::getenv("TSAN_OPTIONS");
    return {std::string("TSAN_OPTIONS=") + (options ? options : "") + ":detect_deadlocks=0:report_mutex_bugs=0"};
}

// The compositor's side of the blocks' locks, through glibc's pthread_mutex calls. Commands, one
// a line, each answered with one line:
//   map <block>            maps the block; "mapped"
//   cycle <block>...       takes every lock ("holding"), then frees each one for 4 ms in turn,
//                          last block first, 12 ms apart, until the next command arrives; then
//                          frees them all and answers "stopped"
//   try <block> <ms>       pthread_mutex_clocklock within ms: "taken" (kept) or "busy <rc>"
//   release <block>        unlocks a lock taken by try: "released"
VEYR_CHILD_MAIN(BlockLockPeer)
{
    std::map<std::string, pthread_mutex_t*> mapped;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "map") {
            std::string name;
            words >> name;
            answerParent(mapLock(mapped, name) ? "mapped" : "no block " + name);
        } else if (command == "cycle") {
            std::vector<pthread_mutex_t*> locks;
            for (std::string name; words >> name;)
                locks.push_back(mapLock(mapped, name));
            for (pthread_mutex_t* lock : locks)
                if (!lock || ::pthread_mutex_lock(lock) != 0)
                    std::abort();
            answerParent("holding");
            // Each lock is free 4 ms of every 12 x n (192 ms for sixteen, within a lock's bound
            // of 250 ms), and the next one in the client's order was free just before: a client
            // that waits for each in turn waits nearly a whole round for every one.
            while (!commandWaiting()) {
                for (size_t k = locks.size(); k-- > 0 && !commandWaiting();) {
                    ::pthread_mutex_unlock(locks[k]);
                    sleepFor(4ms);
                    ::pthread_mutex_lock(locks[k]);
                    sleepFor(8ms);
                }
            }
            std::getline(std::cin, line);
            for (pthread_mutex_t* lock : locks)
                ::pthread_mutex_unlock(lock);
            answerParent("stopped");
        } else if (command == "try") {
            std::string name;
            int ms = 0;
            words >> name >> ms;
            pthread_mutex_t* lock = mapLock(mapped, name);
            if (!lock) {
                answerParent("no block " + name);
                continue;
            }
            timespec end{};
            ::clock_gettime(CLOCK_MONOTONIC, &end);
            end.tv_sec += ms / 1000;
            end.tv_nsec += (ms % 1000) * 1000000L;
            if (end.tv_nsec >= 1000000000L) {
                end.tv_sec += 1;
                end.tv_nsec -= 1000000000L;
            }
            const int rc = ::pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &end);
            answerParent(rc == 0 ? "taken" : "busy " + std::to_string(rc));
        } else if (command == "release") {
            std::string name;
            words >> name;
            pthread_mutex_t* lock = mapLock(mapped, name);
            answerParent(lock && ::pthread_mutex_unlock(lock) == 0 ? "released" : "not released");
        }
    }
}

class BlockLockPeerTest : public SubmissionFixture {
protected:
    // Only the peer process touches the blocks' locks besides the client.
    BlockLockPeerTest() { useCompositorReadingNoFrames(); }

    // The block of a layer of the client, by the name the compositor maps.
    std::string blockOf(int32_t id) const
    {
        const std::string guid = client_->data().layers.lock()->layerById(id)->guid;
        for (const auto& layer : compositor_->layers())
            if (layer.guid == guid)
                return layer.blockName;
        return {};
    }

    void restartCompositor()
    {
        compositor_->stop();
        ASSERT_TRUE(loggedPrefix(Veyr::LogLevel::Warning, "Disconnected from compositor: "));
        compositor_->start();
        ASSERT_TRUE(eventually([&] { return client_->isReady(); }));
    }
};

// A group of sixteen layers whose locks the compositor held most of the time used to wait up to
// 250 ms for each layer's lock in turn: seconds for one submit, the layer table locked throughout.
TEST_F(BlockLockPeerTest, GroupPublicationHasOneBoundForTheWholeGroup)
{
    constexpr size_t kLayers = 16;
    const struct {
        const char* what;
        bool deferred; // published by the render-pose wait instead of the submit
    } cases[] = {
        {"published by the submit", false},
        {"published by the render-pose wait", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Veyr::Config<Veyr::ConfigKeys::compositorClientSyncSubmit>::set(c.deferred);
        backend_->knobs.deferringFences = c.deferred;
        connectDrawing(false);
        std::vector<Veyr_CompositorLayerSubmitInfo> group;
        std::string names;
        for (size_t n = 0; n < kLayers; ++n) {
            group.push_back(submitInfo(createLayer().layerId, &gl_, &gl_));
            names += " " + blockOf(group.back().layerId);
        }

        ChildProcess peer("BlockLockPeer", peerEnvironment());
        peer.send("cycle" + names);
        ASSERT_EQ(peer.answer(), "holding");
        const auto start = std::chrono::steady_clock::now();
        Veyr_ErrorCode rc = client_->submitGroup(group.data(), group.size());
        if (c.deferred && rc == Veyr_ErrorCode_None)
            rc = client_->waitForRenderPose(nullptr);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        peer.send("stop");
        EXPECT_EQ(peer.answer(), "stopped");
        EXPECT_EQ(peer.wait(), 0);

        // Published, or some lock not taken within the group's bound.
        EXPECT_TRUE(rc == Veyr_ErrorCode_None || rc == Veyr_ErrorCode_UnknownError) << rc;
        // One bound for the group, not one per layer: a bound of its own for each of the 16 layers
        // adds up to 16. Half of that leaves a loaded machine its slack (two busy cores under
        // ThreadSanitizer took 1.45 s) and still fails a full bound for each of half the layers.
        EXPECT_LT(took.count(), (Veyr::kLayerBlockLockBound * (kLayers / 2)).count()) << "ms for one submit";

        client_.reset();
        compositor_->stop();
        log_->clear();
    }
}

// A reconnection used to free every block lock, also the mirror's lock this process held: the
// new compositor took it, and the mirror's unlock then freed the compositor's lock under it.
TEST_F(BlockLockPeerTest, ReconnectionLeavesALockWeHoldUntilWeLetGo)
{
    for (const bool ownSharedMem : {false, true}) {
        SCOPED_TRACE(ownSharedMem ? "block made by the client" : "block made by the compositor");
        connectDrawing(ownSharedMem);
        const int32_t id = createLayer(kMirrorType).layerId;
        const std::string name = blockOf(id);
        ChildProcess peer("BlockLockPeer", peerEnvironment());
        peer.send("map " + name);
        ASSERT_EQ(peer.answer(), "mapped");

        client_->lock(id);
        restartCompositor();
        peer.send("try " + name + " 300");
        EXPECT_NE(peer.answer(), "taken") << "freed under its holder";

        client_->unlock(id);
        peer.send("try " + name + " 5000");
        ASSERT_EQ(peer.answer(), "taken") << "freed when let go";
        // Ours again once the peer has let go, and only then.
        EXPECT_THROW(client_->lock(id), std::exception);
        peer.send("release " + name);
        ASSERT_EQ(peer.answer(), "released");
        client_->lock(id);
        client_->unlock(id);
        EXPECT_EQ(peer.wait(), 0);

        client_.reset();
        compositor_->stop();
        log_->clear();
    }
}

// One keep-alive answered late used to free every block lock at the reconnection that followed,
// also the one the compositor still held: two holders of one block. A compositor that restarted
// and forgot the process holds nothing, and the locks it left are free.
TEST_F(BlockLockPeerTest, ReconnectionFreesOnlyTheLocksOfACompositorThatForgotTheProcess)
{
    const struct {
        const char* what;
        bool restart;   // the compositor restarts; else one keep-alive is answered late
        bool stillHeld; // the peer's lock word is left as it was
    } cases[] = {
        {"one keep-alive answered late", false, true},
        {"the compositor restarted", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connectDrawing(false);
        const std::string name = blockOf(createLayer().layerId);
        const BlockView view(name);
        ASSERT_TRUE(view.valid());
        ChildProcess peer("BlockLockPeer", peerEnvironment());
        peer.send("try " + name + " 1000");
        ASSERT_EQ(peer.answer(), "taken");
        const uint32_t held = view.at<uint32_t>(Layout::lock);
        ASSERT_NE(held, 0u);

        if (c.restart) {
            restartCompositor();
        } else {
            log_->clear();
            compositor_->addFault(Sim::Fault(Sim::Fault::Kind::Delay, Veyr::HEARTBEAT, 80, 1));
            ASSERT_TRUE(logged(Veyr::LogLevel::Warning, "Disconnected from compositor: 0"));
            ASSERT_TRUE(logged(Veyr::LogLevel::Debug, "Client PID already known to compositor, ignoring."));
            ASSERT_TRUE(logged(Veyr::LogLevel::Debug, "Connection to service succeeded!"));
        }
        if (c.stillHeld)
            EXPECT_EQ(view.at<uint32_t>(Layout::lock), held) << "freed under the compositor that holds it";
        else
            EXPECT_EQ(view.at<uint32_t>(Layout::lock), 0u) << "left taken by a compositor that is gone";

        peer.send("release " + name);
        EXPECT_EQ(peer.answer(), "released");
        EXPECT_EQ(peer.wait(), 0);
        client_.reset();
        compositor_->stop();
        log_->clear();
    }
}

// A layer's lock is the compositor's to free only while the connection the layer was registered
// on lives. Once it has ended the client frees it, whatever the next compositor answers and
// while none answers yet: a restarted compositor that answered late and then "already known"
// used to leave the dead one's lock taken for good, and an outage left it taken until some
// compositor answered as new, so every lock in it waited out its bound and failed. A layer made
// while the client counted itself disconnected used to have its lock freed under the running
// compositor that held it, once the process's registration was answered as new. A
// re-registration whose reply the client never read (held until the compositor died, answered
// after the client's time-out, cut by the compositor's close) used to file the layer under no
// connection, and so did a keep-alive answered on the connection made after a live compositor
// closed the last one: a compositor that took the lock there and died left it taken for good.
TEST_F(BlockLockPeerTest, ALayersLockIsFreedWhenTheConnectionItWasRegisteredOnEnds)
{
    enum class Scenario {
        LateKeepAlive,
        Restart,
        RestartAnsweredLate,
        Outage,
        MadeWhileDisconnected,
        // The compositor takes the lock after the client's first registration of it.
        RegistrationHeldThenDied,
        RegistrationAnsweredAfterTimeOutThenDied,
        RegistrationCutByClose,
        ClosedAtAnotherRequestThenDied,
    };
    const struct {
        const char* what;
        Scenario scenario;
        bool freed; // else the peer's lock word is left as it was
    } cases[] = {
        {"one keep-alive answered late", Scenario::LateKeepAlive, false},
        {"the compositor restarted", Scenario::Restart, true},
        {"restarted, its first answer late, then \"already known\"", Scenario::RestartAnsweredLate, true},
        {"the compositor gone, none back yet", Scenario::Outage, true},
        {"made while disconnected, then answered as new", Scenario::MadeWhileDisconnected, false},
        {"re-registration's reply held, then the compositor died", Scenario::RegistrationHeldThenDied, true},
        {"re-registration answered after the time-out, then the compositor died",
         Scenario::RegistrationAnsweredAfterTimeOutThenDied, true},
        {"re-registration's reply cut by the compositor's close, the compositor living on",
         Scenario::RegistrationCutByClose, true},
        {"connection closed at another request, the lock taken on the next, then the compositor died",
         Scenario::ClosedAtAnotherRequestThenDied, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.scenario == Scenario::MadeWhileDisconnected) {
            // The compositor answers everything but the process's registration, which it
            // refuses: the client counts itself disconnected on a connection that lives.
            compositor_->addFault(Sim::Fault(Sim::Fault::Kind::Refuse, Veyr::NEW_CLIENT, 4, -1, Sim::Fault::Scope::Process));
            compositor_->start();
            makeClient(false);
            ASSERT_TRUE(logged(Veyr::LogLevel::Warning, "Unable to connect to compositor: 4"));
        } else {
            connectDrawing(false);
        }
        const int32_t id = createLayer(kMirrorType).layerId;
        ASSERT_GT(id, 0);
        const std::string name = blockOf(id);
        const std::string guid = client_->data().layers.lock()->layerById(id)->guid;
        const BlockView view(name);
        ASSERT_TRUE(view.valid());
        ChildProcess peer("BlockLockPeer", peerEnvironment());
        peer.send("map " + name);
        ASSERT_EQ(peer.answer(), "mapped");
        uint32_t held = 0;
        const auto take = [&] {
            peer.send("try " + name + " 1000");
            ASSERT_EQ(peer.answer(), "taken");
            held = view.at<uint32_t>(Layout::lock);
            ASSERT_NE(held, 0u);
        };
        const bool takenAtStart = c.scenario < Scenario::RegistrationHeldThenDied;
        if (takenAtStart)
            take();
        if (::testing::Test::HasFatalFailure())
            return;
        log_->clear();

        // The compositor, restarted, has registered the layer again and holds its reply; it then
        // takes the layer's lock.
        const auto reRegisteredAndTaken = [&](std::vector<Sim::Fault> faults) {
            compositor_->stop();
            ASSERT_TRUE(loggedPrefix(Veyr::LogLevel::Warning, "Disconnected from compositor: "));
            for (const Sim::Fault& fault : faults)
                compositor_->addFault(fault);
            compositor_->start();
            ASSERT_TRUE(eventually([&] {
                for (const auto& layer : compositor_->layers())
                    if (layer.guid == guid)
                        return true;
                return false;
            }));
            take();
        };
        const Sim::Fault holdLayerReply(Sim::Fault::Kind::AwaitRelease, Veyr::NEW_CLIENT, 0, 1, Sim::Fault::Scope::Layer);
        // Requests of a type the compositor has read since the n-th request of all.
        const auto receivedSince = [&](size_t n, Veyr::MessageType type) {
            const auto all = compositor_->received();
            size_t count = 0;
            for (size_t k = n; k < all.size(); ++k)
                count += all[k].messagetype() == type;
            return count;
        };

        switch (c.scenario) {
        case Scenario::LateKeepAlive:
            compositor_->addFault(Sim::Fault(Sim::Fault::Kind::Delay, Veyr::HEARTBEAT, 80, 1));
            ASSERT_TRUE(logged(Veyr::LogLevel::Warning, "Disconnected from compositor: 0"));
            ASSERT_TRUE(logged(Veyr::LogLevel::Debug, "Client PID already known to compositor, ignoring."));
            ASSERT_TRUE(logged(Veyr::LogLevel::Debug, "Connection to service succeeded!"));
            break;
        case Scenario::Restart:
            restartCompositor();
            break;
        case Scenario::RestartAnsweredLate:
            compositor_->stop();
            ASSERT_TRUE(loggedPrefix(Veyr::LogLevel::Warning, "Disconnected from compositor: "));
            // The restarted compositor records the process but answers after the client gave up
            // on the answer; the next cycle's registration finds the process known.
            compositor_->addFault(
                Sim::Fault(Sim::Fault::Kind::Delay, Veyr::NEW_CLIENT, 1100, 1, Sim::Fault::Scope::Process));
            compositor_->start();
            ASSERT_TRUE(logged(Veyr::LogLevel::Warning, "Unable to connect to compositor: 0"));
            ASSERT_TRUE(logged(Veyr::LogLevel::Debug, "Client PID already known to compositor, ignoring."));
            ASSERT_TRUE(logged(Veyr::LogLevel::Debug, "Connection to service succeeded!"));
            break;
        case Scenario::Outage:
            compositor_->stop();
            ASSERT_TRUE(loggedPrefix(Veyr::LogLevel::Warning, "Disconnected from compositor: "));
            EXPECT_FALSE(client_->isReady());
            break;
        case Scenario::MadeWhileDisconnected:
            compositor_->clearFaults();
            ASSERT_TRUE(logged(Veyr::LogLevel::Debug, "Connection to service succeeded!"));
            EXPECT_FALSE(log_->contains(Veyr::LogLevel::Debug, "Client PID already known to compositor, ignoring."));
            break;
        case Scenario::RegistrationHeldThenDied:
            reRegisteredAndTaken({holdLayerReply});
            if (::testing::Test::HasFatalFailure())
                return;
            log_->clear();
            compositor_->stop();
            // Logged by the next cycle, after the pass that frees the locks of ended connections.
            ASSERT_TRUE(loggedPrefix(Veyr::LogLevel::Debug, "Trying to connect to service, pid: "));
            break;
        case Scenario::RegistrationAnsweredAfterTimeOutThenDied: {
            reRegisteredAndTaken({holdLayerReply});
            if (::testing::Test::HasFatalFailure())
                return;
            ASSERT_TRUE(logged(Veyr::LogLevel::Error, "InitiateConnection: Compositor service refused connection"));
            // The late reply goes out; the next cycle's registration of the process, sent once it
            // has been read, is held, and the compositor dies before any other reply.
            const size_t before = compositor_->received().size();
            compositor_->addFault(
                Sim::Fault(Sim::Fault::Kind::AwaitRelease, Veyr::NEW_CLIENT, 0, 1, Sim::Fault::Scope::Process));
            compositor_->releaseReplies();
            ASSERT_TRUE(eventually([&] { return receivedSince(before, Veyr::NEW_CLIENT) > 0; }));
            log_->clear();
            compositor_->stop();
            ASSERT_TRUE(loggedPrefix(Veyr::LogLevel::Debug, "Trying to connect to service, pid: "));
            break;
        }
        case Scenario::RegistrationCutByClose:
            reRegisteredAndTaken(
                {holdLayerReply, Sim::Fault(Sim::Fault::Kind::CloseMidReply, Veyr::NEW_CLIENT, 0, 1, Sim::Fault::Scope::Layer)});
            if (::testing::Test::HasFatalFailure())
                return;
            log_->clear();
            compositor_->releaseReplies();
            ASSERT_TRUE(loggedPrefix(Veyr::LogLevel::Debug, "Trying to connect to service, pid: "));
            break;
        case Scenario::ClosedAtAnotherRequestThenDied: {
            compositor_->addFault(Sim::Fault(Sim::Fault::Kind::CloseBeforeReply, Veyr::GET_ADAPTER_ID, 0, 1));
            const size_t before = compositor_->received().size();
            Veyr_AdapterId adapter{};
            EXPECT_NE(client_->getAdapterId(adapter), Veyr_ErrorCode_None);
            // Two keep-alives on the next connection: the second goes out once the client has
            // acted on the first's answer.
            ASSERT_TRUE(eventually([&] { return receivedSince(before, Veyr::HEARTBEAT) >= 2; }));
            take();
            if (::testing::Test::HasFatalFailure())
                return;
            const size_t taken = compositor_->received().size();
            ASSERT_TRUE(eventually([&] { return receivedSince(taken, Veyr::HEARTBEAT) >= 2; }));
            EXPECT_EQ(view.at<uint32_t>(Layout::lock), held) << "freed under the compositor that holds it";
            EXPECT_TRUE(client_->isReady());
            EXPECT_FALSE(log_->contains(Veyr::LogLevel::Debug, "Trying to connect to service, pid: "))
                << "registered again: the keep-alive was not what filed the layer";
            log_->clear();
            compositor_->stop();
            ASSERT_TRUE(loggedPrefix(Veyr::LogLevel::Warning, "Disconnected from compositor: "));
            break;
        }
        }
        if (c.freed) {
            EXPECT_EQ(view.at<uint32_t>(Layout::lock), 0u) << "left taken by a compositor whose connection ended";
            // Taken at once: a lock left taken fails after the bound.
            EXPECT_NO_THROW(client_->lock(id));
            EXPECT_NO_THROW(client_->unlock(id));
        } else {
            EXPECT_EQ(view.at<uint32_t>(Layout::lock), held) << "freed under the compositor that holds it";
        }

        peer.send("release " + name);
        EXPECT_EQ(peer.answer(), "released");
        EXPECT_EQ(peer.wait(), 0);
        client_.reset();
        compositor_->stop();
        compositor_->clearFaults();
        log_->clear();
    }
}

} // namespace
