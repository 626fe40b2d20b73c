// ctest-labels: threads
// The simulated compositor in-process, driven by a raw socket client: its answer to every
// message kind, every scripted misbehaviour, the blocks and their locks, the frame-sync posts,
// and stop and restart leaving nothing behind.
#include "tools/simcompositor/RawCompositorClient.h"

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/OpenDescriptors.h"

#include "SimBlockLayout.h"
#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"

#include "common/Config.h"
#include "common/Paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <iostream>
#include <semaphore.h>

using namespace Veyr;
using VeyrSim::Compositor::Fault;
using VeyrSim::Compositor::frameSyncSystemName;
using VeyrSim::Compositor::SimCompositor;
using VeyrTest::layerRequest;
using VeyrTest::MappedBlock;
using VeyrTest::Outcome;
using VeyrTest::processRequest;
using VeyrTest::RawCompositorClient;
using VeyrTest::RawReply;
using VeyrTest::semaphoreExists;
using VeyrTest::simCompositorBlocks;
namespace Layout = VeyrSim::Compositor::BlockLayout;

// Takes the lock of the block named on its input and ends without releasing it.
VEYR_CHILD_MAIN(LockBlockAndExit)
{
    // The parent sends the block's shared memory name as one line and then waits for the answer.
    std::string name;
    std::getline(std::cin, name);
    // Never unmapped: the system hands a dead holder's lock on only while it is still mapped
    // when the holder ends.
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    // A failed open is turned into MAP_FAILED as well, so the one test below covers both failures.
    // The mapping outlives the descriptor, which can be closed at once.
    void* block = fd < 0 ? MAP_FAILED : ::mmap(nullptr, Layout::size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0)
        ::close(fd);
    // pthread_mutex_lock returns its error number instead of setting errno. The -1 stands for a
    // block that could not be mapped, so the answer tells the two failures apart.
    const int rc = block == MAP_FAILED
                       ? -1
                       : ::pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(block) + Layout::lock));
    // The answer goes out after the lock attempt, so a parent that reads "locked" knows the mutex
    // is already taken.
    VeyrTest::answerParent(rc == 0 ? "locked" : "not locked: " + std::to_string(rc));
}

namespace {

// Two layers need two GUIDs, because a GUID registered twice is refused. TearDown looks for the
// semaphores of these two, so a test that registers other GUIDs gets no semaphore check there.
const std::string guidA = VeyrTest::testGuid(1);
const std::string guidB = VeyrTest::testGuid(2);

// Waits for one post of the semaphore, after taking the ones already made.
bool postedAgain(sem_t* semaphore)
{
    // Each successful sem_trywait takes one earlier post. The loop ends when the count is zero, so
    // what is waited for below was posted after that.
    while (::sem_trywait(semaphore) == 0) {
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    // sem_timedwait takes an absolute CLOCK_REALTIME time, not a duration. A wait restarted after
    // a signal therefore keeps the same end and cannot stretch beyond the 5 s.
    deadline.tv_sec += 5;
    int rc;
    while ((rc = ::sem_timedwait(semaphore, &deadline)) != 0 && errno == EINTR) {
    }
    // False means that no post came before the deadline, or that the wait failed for a reason
    // other than a signal.
    return rc == 0;
}

// Gives each test a running compositor in a directory of its own, with one client already
// connected. The checks in TearDown then make every test using it a test of the cleanup too.
class SimCompositorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char dirTemplate[] = "/tmp/veyr-simc-XXXXXX";
        dir_ = ::mkdtemp(dirTemplate);
        VeyrSim::Compositor::Options options;
        // socketPath() is built from dir_, so the directory has to be made first.
        options.socketPath = socketPath();
        options.logRequests = false;
        // At 200 frames a second a round is due every 5 ms, so a 50 ms sleep spans about ten
        // rounds. The pause check relies on that.
        options.frameRate = 200;
        compositor_ = std::make_unique<SimCompositor>(options);
        compositor_->start();
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_TRUE(client_.connect(socketPath()));
    }
    void TearDown() override
    {
        // The compositor goes first, while client_ is still there: what is checked below is what
        // its end left behind.
        compositor_.reset();
        // A block the client offered does not count here: the stop test finds this list empty
        // while its offered block still exists.
        EXPECT_TRUE(simCompositorBlocks().empty());
        for (const auto& guid : {guidA, guidB})
            EXPECT_FALSE(semaphoreExists(frameSyncSystemName(guid))) << guid;
        // access fails once the path is gone. The socket must be gone for the rmdir below as well,
        // which removes empty directories only.
        EXPECT_NE(0, ::access(socketPath().c_str(), F_OK)) << "socket left behind";
        ::rmdir(dir_.c_str());
    }
    std::string socketPath() const { return dir_ + "/VeyrCompositor"; }

    std::string dir_;
    std::unique_ptr<SimCompositor> compositor_;
    RawCompositorClient client_;
};

// One long conversation on one connection: later steps build on what earlier ones registered, and
// the counts at the end cover all of it. A request added or moved here changes the total of 16 and
// the index 5 checked below.
TEST_F(SimCompositorTest, AnswersEveryMessageKind)
{
    // The process: registered once, kept alive, refused as known the second time.
    CompositorServiceReply r = client_.call(processRequest(NEW_CLIENT));
    EXPECT_EQ(NEW_CLIENT, r.messagetype());
    EXPECT_TRUE(r.wassuccessful());
    // The refusal leaves the first registration in force, as the successful heartbeat after it
    // shows.
    r = client_.call(processRequest(NEW_CLIENT));
    EXPECT_FALSE(r.wassuccessful());
    EXPECT_EQ(CompositorServiceReply::SERVICE_ALREADY_IN_USE, r.responsedetail());
    r = client_.call(processRequest(HEARTBEAT));
    EXPECT_EQ(HEARTBEAT, r.messagetype());
    EXPECT_TRUE(r.wassuccessful());
    // 4242 takes the place of this process's own number. The request differs from the accepted
    // heartbeat in nothing else.
    r = client_.call(processRequest(HEARTBEAT, 4242));
    EXPECT_FALSE(r.wassuccessful()) << "a process it does not know";
    EXPECT_EQ(CompositorServiceReply::CLIENT_NOT_CURRENT, r.responsedetail());
    r = client_.call(processRequest(GET_ADAPTER_ID));
    EXPECT_EQ(GET_ADAPTER_ID, r.messagetype());
    EXPECT_TRUE(r.wassuccessful());
    // One byte is the normal length. The ResponseBytes fault in the next test changes it to 2.
    EXPECT_EQ(1u, r.responsestring().size());

    // A layer in a block of the compositor's: GUID echoed, block named, resolution written.
    r = client_.call(layerRequest(NEW_CLIENT, guidA));
    // Fatal on failure, because the block named in this reply is mapped next.
    ASSERT_TRUE(r.wassuccessful());
    EXPECT_EQ(guidA, r.responsestring());
    MappedBlock block(r.sharedmemaddr());
    ASSERT_TRUE(block.valid()) << r.sharedmemaddr();
    EXPECT_EQ(Layout::size, block.size());
    EXPECT_EQ(0600u, block.mode());
    // SetUp sets no resolution, so these are the compositor's defaults.
    EXPECT_EQ(1440, block.word(Layout::width));
    EXPECT_EQ(1600, block.word(Layout::height));
    EXPECT_EQ(0, block.word(Layout::bufferIndex));
    r = client_.call(layerRequest(NEW_CLIENT, guidA));
    EXPECT_FALSE(r.wassuccessful()) << "the same GUID twice";
    EXPECT_EQ(CompositorServiceReply::SERVICE_ALREADY_IN_USE, r.responsedetail());

    // A layer in the client's own block: the same name back, the resolution written into it.
    VeyrTest::OfferedBlock offered("veyrsimc_test_offered_" + std::to_string(::getpid()), Layout::size);
    // The third argument puts the offered block's name into the request; without it the compositor
    // makes a block itself. The process ID in the name keeps test programs running at the same
    // time apart.
    r = client_.call(layerRequest(NEW_CLIENT, guidB, offered.name()));
    ASSERT_TRUE(r.wassuccessful());
    EXPECT_EQ(offered.name(), r.sharedmemaddr());
    EXPECT_EQ(1440, MappedBlock(offered.name()).word(Layout::width));

    // Layers the compositor cannot take.
    VeyrTest::OfferedBlock small("veyrsimc_test_small_" + std::to_string(::getpid()), Layout::size - 4);
    CompositorClientRequest noInfo = layerRequest(NEW_CLIENT, "no-info");
    // The GUID stays in the request, so the missing client info is what gets it refused.
    noInfo.clear_clientinfo();
    // Each row pairs a request with the detail its refusal must carry. The reply still has to name
    // the request's own message type.
    const struct {
        const char* what;
        CompositorClientRequest request;
        CompositorServiceReply::DetailType detail;
    } refused[] = {
        {"no client info", noInfo, CompositorServiceReply::INVALID_CLIENT_INFO},
        {"offered block missing", layerRequest(NEW_CLIENT, "missing", "veyrsimc_test_none"),
         CompositorServiceReply::DATA_CREATION_ERROR},
        {"offered block too small", layerRequest(NEW_CLIENT, "small", small.name()),
         CompositorServiceReply::DATA_CREATION_ERROR},
        {"unknown layer", layerRequest(OBSOLETE_CLIENT, "not-registered"), CompositorServiceReply::CLIENT_NOT_CURRENT},
        {"unknown process", processRequest(OBSOLETE_CLIENT, 4242), CompositorServiceReply::CLIENT_NOT_CURRENT},
        {"a message it does not serve", processRequest(START_CALIBRATION), CompositorServiceReply::UNKNOWN_COMMAND},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        r = client_.call(c.request);
        EXPECT_EQ(c.request.messagetype(), r.messagetype());
        EXPECT_FALSE(r.wassuccessful());
        EXPECT_EQ(c.detail, r.responsedetail());
    }
    // Layers A and B are registered and none of the refused requests added a third. Fatal on
    // failure, because the first entry is read next.
    ASSERT_EQ(2u, compositor_->layers().size());

    // Layer A's deletion removes its block and semaphore; the process's takes layer B with it,
    // leaving the client's own block in place.
    const std::string blockA = compositor_->layers()[0].blockName;
    // The block's name was copied beforehand, since the layer's entry is gone after this call.
    EXPECT_TRUE(client_.call(layerRequest(OBSOLETE_CLIENT, guidA)).wassuccessful());
    EXPECT_FALSE(VeyrTest::regionExists(blockA));
    EXPECT_FALSE(semaphoreExists(frameSyncSystemName(guidA)));
    // No deletion is sent for layer B: the process's deletion has to remove it. The block offered
    // for it survives, because the compositor did not make it.
    EXPECT_TRUE(client_.call(processRequest(OBSOLETE_CLIENT)).wassuccessful());
    EXPECT_TRUE(compositor_->layers().empty());
    EXPECT_TRUE(compositor_->processes().empty());
    EXPECT_FALSE(semaphoreExists(frameSyncSystemName(guidB)));
    EXPECT_TRUE(VeyrTest::regionExists(offered.name()));

    // A request that does not parse still gets exactly one reply, and is not kept.
    ASSERT_TRUE(client_.send(99, std::string("\x08", 1)));
    // The single byte sent is a protobuf field key with no value after it, so parsing ends too
    // early and fails.
    RawReply raw;
    ASSERT_EQ(Outcome::Reply, client_.receive(raw));
    // The tag belongs to the framing around the payload, so it comes back even though the payload
    // could not be read.
    EXPECT_EQ(99, raw.tag);
    ASSERT_TRUE(r.ParseFromString(raw.payload));
    EXPECT_FALSE(r.wassuccessful());

    const auto received = compositor_->received();
    // Five process requests, three layer registrations, the six refused ones and two deletions
    // make 16. Refused requests are kept too; the one that did not parse is not.
    ASSERT_EQ(16u, received.size());
    EXPECT_EQ(NEW_CLIENT, received.front().messagetype());
    EXPECT_FALSE(received.front().has_clientguid());
    // Index 5 is the first registration of layer A, after the five process requests 0 to 4.
    EXPECT_EQ(guidA, received[5].clientguid());
    EXPECT_TRUE(received[5].clientinfo().disablefading());
    // The last entry is the process's deletion, which shows again that the unparsable request was
    // not recorded.
    EXPECT_EQ(OBSOLETE_CLIENT, received.back().messagetype());
}

// What the raw client sees for one request under one fault, and what the compositor did.
struct FaultCase {
    const char* what;
    Fault fault;
    CompositorClientRequest request;
    // An expected timeout also shortens the wait for the reply, see the loop below.
    Outcome outcome;
    // May be null. It runs whatever the outcome was, so for a closed or timed-out case it should
    // look at the compositor and not at the reply.
    std::function<void(const RawReply&, RawCompositorClient&, SimCompositor&)> check;
};

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. After a failed parse the test is marked failed and the caller goes on
// with what was read.
CompositorServiceReply parsed(const RawReply& raw)
{
    CompositorServiceReply r;
    EXPECT_TRUE(r.ParseFromString(raw.payload));
    return r;
}

// Asks the compositor itself, so a case can tell what was registered even when the reply was lost
// or falsified.
bool registered(const SimCompositor& compositor, const std::string& guid)
{
    for (const auto& layer : compositor.layers())
        if (layer.guid == guid)
            return true;
    return false;
}

// Each case arms one fault, sends one request and checks both ends: what reached the client, and
// whether the compositor still did the work behind the reply.
TEST_F(SimCompositorTest, ScriptedMisbehaviour)
{
    using Kind = Fault::Kind;
    using Scope = Fault::Scope;
    // Many cases register the same GUID. That works because the restart before each case forgets
    // the earlier layer.
    const CompositorClientRequest layer = layerRequest(NEW_CLIENT, guidA);
    const CompositorClientRequest heartbeat = processRequest(HEARTBEAT);
    // Makes a check for the two framing bytes. The inner lambda copies both values, since it runs
    // long after this call has returned.
    const auto kindAndTag = [](uint8_t kind, uint8_t tag) {
        return [kind, tag](const RawReply& raw, RawCompositorClient&, SimCompositor&) {
            EXPECT_EQ(kind, raw.kind);
            EXPECT_EQ(tag, raw.tag);
        };
    };
    // A fault lists its kind, the message it applies to, a value, how often it applies, and for
    // some its scope and a text. What the value means depends on the kind: 150 is milliseconds for
    // Delay, 1 a reply detail for Refuse, 100 a block size for UndersizedBlock.
    const FaultCase cases[] = {
        {"delay", {Kind::Delay, NEW_CLIENT, 150, 1}, layer, Outcome::Reply, nullptr},
        {"hang drops the request", {Kind::Hang, NEW_CLIENT, 0, 1}, layer, Outcome::TimedOut,
         [](const RawReply&, RawCompositorClient&, SimCompositor& s) { EXPECT_FALSE(registered(s, guidA)); }},
        {"close before the reply", {Kind::CloseBeforeReply, HEARTBEAT, 0, 1}, heartbeat, Outcome::Closed, nullptr},
        {"close mid reply", {Kind::CloseMidReply, NEW_CLIENT, 0, 1}, layer, Outcome::Closed,
         [](const RawReply&, RawCompositorClient&, SimCompositor& s) { EXPECT_TRUE(registered(s, guidA)); }},
        {"stall mid reply", {Kind::StallMidReply, NEW_CLIENT, 5, 1}, layer, Outcome::TimedOut,
         [](const RawReply&, RawCompositorClient&, SimCompositor& s) { EXPECT_TRUE(registered(s, guidA)); }},
        {"wrong tag", {Kind::WrongTag, HEARTBEAT, 0, 1}, heartbeat, Outcome::Reply, kindAndTag('F', 11)},
        {"bad kind byte", {Kind::BadKind, Fault::anyMessage, 0, 1}, heartbeat, Outcome::Reply, kindAndTag('X', 10)},
        {"refused as known", {Kind::Refuse, NEW_CLIENT, 1, 1}, layer, Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor& s) {
             // The refusal comes instead of the work: no block is named and no layer registered.
             const auto r = parsed(raw);
             EXPECT_FALSE(r.wassuccessful());
             EXPECT_EQ(1, r.responsedetail());
             EXPECT_FALSE(r.has_sharedmemaddr());
             EXPECT_FALSE(registered(s, guidA));
         }},
        {"refused as not current", {Kind::Refuse, OBSOLETE_CLIENT, 2, 1}, processRequest(OBSOLETE_CLIENT),
         Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor& s) {
             // The one process left is the one the loop registered before arming the fault.
             EXPECT_EQ(2, parsed(raw).responsedetail());
             EXPECT_EQ(1u, s.processes().size()) << "the refused deletion removed nothing";
         }},
        {"refused otherwise", {Kind::Refuse, HEARTBEAT, 7, 1}, heartbeat, Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor&) {
             EXPECT_EQ(7, parsed(raw).responsedetail());
         }},
        {"wrong GUID", {Kind::WrongGuid, NEW_CLIENT, 0, 1}, layer, Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor& s) {
             // The reply claims success and differs in the GUID alone, so a client notices it only
             // by comparing.
             const auto r = parsed(raw);
             EXPECT_TRUE(r.wassuccessful());
             EXPECT_NE(guidA, r.responsestring());
             EXPECT_TRUE(registered(s, guidA)) << "the compositor keeps what it registered";
         }},
        {"wrong message type", {Kind::WrongMessageType, HEARTBEAT, NEW_CLIENT, 1}, heartbeat, Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor&) {
             // Here the fault's value is the message type to answer with.
             EXPECT_EQ(NEW_CLIENT, parsed(raw).messagetype());
         }},
        {"empty payload", {Kind::EmptyPayload, HEARTBEAT, 0, 1}, heartbeat, Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor&) { EXPECT_TRUE(raw.payload.empty()); }},
        {"unparsable payload", {Kind::Unparsable, HEARTBEAT, 0, 1}, heartbeat, Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor&) {
             // The first check tells this fault from the empty payload of the case before.
             CompositorServiceReply r;
             EXPECT_FALSE(raw.payload.empty());
             EXPECT_FALSE(r.ParseFromString(raw.payload));
         }},
        {"adapter of 2 bytes", {Kind::ResponseBytes, GET_ADAPTER_ID, 2, 1}, processRequest(GET_ADAPTER_ID),
         Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor&) {
             EXPECT_EQ(2u, parsed(raw).responsestring().size());
         }},
        {"no block name", {Kind::NoBlockName, NEW_CLIENT, 0, 1}, layer, Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor& s) {
             // The layer exists although the client was not told where its block is.
             EXPECT_FALSE(parsed(raw).has_sharedmemaddr());
             EXPECT_TRUE(registered(s, guidA));
         }},
        {"other block name", {Kind::OtherBlockName, NEW_CLIENT, 0, 1, Scope::Any, "elsewhere"}, layer,
         Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor&) {
             EXPECT_EQ("elsewhere", parsed(raw).sharedmemaddr());
         }},
        {"undersized block", {Kind::UndersizedBlock, NEW_CLIENT, 100, 1}, layer, Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor&) {
             EXPECT_EQ(100u, MappedBlock(parsed(raw).sharedmemaddr()).size());
         }},
        {"descriptor with the reply", {Kind::PassDescriptor, HEARTBEAT, 0, 1}, heartbeat, Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient& client, SimCompositor&) {
             // Kind 'A' in place of the usual 'F' marks a reply with a descriptor to follow. The
             // reply itself is a normal success.
             EXPECT_EQ('A', raw.kind);
             EXPECT_TRUE(parsed(raw).wassuccessful());
             std::vector<FileDescriptor> fds;
             // The descriptor comes over the same socket after the reply, so it has to be taken
             // off before the next request is sent. A failure here leaves this check, not the
             // whole test.
             ASSERT_TRUE(VeyrSim::receiveDescriptors(client.fd(), fds));
             EXPECT_EQ(1u, fds.size());
         }},
        {"block lock held from before the reply", {Kind::HoldBlockLock, NEW_CLIENT, 60000, 1}, layer,
         Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor&) {
             // The reply is already here, so EBUSY shows the lock was taken before it went out.
             // The 60 s outlast the case, and the stop before the next one cuts them short.
             MappedBlock block(parsed(raw).sharedmemaddr());
             EXPECT_EQ(EBUSY, ::pthread_mutex_trylock(block.lock()));
         }},
        {"a layer's fault spares the process", {Kind::Refuse, NEW_CLIENT, 7, 1, Scope::Layer},
         processRequest(NEW_CLIENT, 4242), Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor&) {
             // The request names process 4242 because this process is already registered and would
             // be refused for that reason, fault or not.
             EXPECT_TRUE(parsed(raw).wassuccessful());
         }},
        {"a process's fault spares the layer", {Kind::Refuse, NEW_CLIENT, 7, 1, Scope::Process}, layer,
         Outcome::Reply,
         [](const RawReply& raw, RawCompositorClient&, SimCompositor&) {
             EXPECT_TRUE(parsed(raw).wassuccessful());
         }},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a compositor that knows this process and no layer.
        compositor_->stop();
        // Faults that never applied, as in the cases where the scope spares the request, would
        // otherwise still be armed for the next case.
        compositor_->clearFaults();
        compositor_->start();
        // The stop closed the earlier connections, so each case needs a new client.
        RawCompositorClient client;
        ASSERT_TRUE(client.connect(socketPath()));
        // This comes before the fault is armed: a fault for one NEW_CLIENT would otherwise be used
        // up by this registration instead of the request under test.
        client.call(processRequest(NEW_CLIENT));
        compositor_->addFault(c.fault);

        // Taken before the send, so that the measured time cannot come out shorter than the delay.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(10, c.request));
        RawReply reply;
        // A case that expects silence has to wait the full time, so it gets 300 ms. The others
        // return as soon as something arrives, and 5 s leaves room for a slow machine.
        const auto within = std::chrono::milliseconds(c.outcome == Outcome::TimedOut ? 300 : 5000);
        const Outcome outcome = client.receive(reply, within);
        EXPECT_EQ(c.outcome, outcome);
        // Just the lower bound is checked; the wait of 5 s above is the upper one.
        if (c.fault.kind == Kind::Delay) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.fault.value));
        }
        if (c.check)
            c.check(reply, client, *compositor_);
        // A closed connection is of no more use, and a stalled reply leaves the stream in the
        // middle of a message. Only a case with a whole reply can go on with the same client.
        if (outcome != Outcome::Reply)
            continue;
        // A counted fault is used up: the next request is answered normally.
        ASSERT_TRUE(client.send(12, heartbeat));
        // Tag 12 differs from the 10 sent before and from the 11 of the wrong-tag case, so a late
        // or repeated reply would show.
        ASSERT_EQ(Outcome::Reply, client.receive(reply));
        EXPECT_EQ('F', reply.kind);
        EXPECT_EQ(12, reply.tag);
        EXPECT_TRUE(parsed(reply).wassuccessful());
    }
}

// Such a fault is rejected when it is added, not when a request meets it. Neither 99 as a reply
// detail nor 42 as a message type is accepted, so a mistyped script fails at once.
TEST_F(SimCompositorTest, RefusesFaultsItsRepliesCannotCarry)
{
    EXPECT_THROW(compositor_->addFault({Fault::Kind::Refuse, NEW_CLIENT, 99}), std::invalid_argument);
    EXPECT_THROW(compositor_->addFault({Fault::Kind::WrongMessageType, HEARTBEAT, 42}), std::invalid_argument);
}

TEST_F(SimCompositorTest, WritesAnyResolutionBeforeTheReply)
{
    // Zero and negative sizes have to arrive unchanged, so that a client can be tested against
    // them.
    const struct {
        int32_t width, height;
    } resolutions[] = {{1920, 1080}, {0, 1200}, {1200, 0}, {-1, 7}};
    // Counts the layers to give each its own GUID, from testGuid(10) to testGuid(13), because they
    // all stay registered until TearDown.
    int n = 0;
    for (const auto& res : resolutions) {
        // Set before the registration, whose block then carries it.
        compositor_->setResolution(res.width, res.height);
        const auto r = client_.call(layerRequest(NEW_CLIENT, VeyrTest::testGuid(10 + n++)));
        // Read straight after the reply, without waiting: the values must already be there when
        // the client learns the block's name.
        MappedBlock block(r.sharedmemaddr());
        EXPECT_EQ(res.width, block.word(Layout::width));
        EXPECT_EQ(res.height, block.word(Layout::height));
    }
}

TEST_F(SimCompositorTest, BlockLockIsHeldOnRequestAndStaysWithADeadHolder)
{
    const auto r = client_.call(layerRequest(NEW_CLIENT, guidA));
    MappedBlock block(r.sharedmemaddr());
    ASSERT_TRUE(block.valid());

    // A GUID without a layer gives false.
    EXPECT_FALSE(compositor_->holdBlockLock("no-such-layer", std::chrono::milliseconds(10)));
    // Returns once the lock is taken, not when the 200 ms are over, so the next line finds it
    // busy.
    ASSERT_TRUE(compositor_->holdBlockLock(guidA, std::chrono::milliseconds(200)));
    EXPECT_EQ(EBUSY, ::pthread_mutex_trylock(block.lock()));
    EXPECT_TRUE(VeyrTest::eventually([&] {
        // A successful try takes the lock, so it is given back at once. Otherwise the child
        // started below would wait for it forever.
        if (::pthread_mutex_trylock(block.lock()) != 0)
            return false;
        ::pthread_mutex_unlock(block.lock());
        return true;
    })) << "released after its time";

    // A normal mutex, as the compositor's: a client that died holding the lock leaves it taken,
    // until it is freed from outside (the word and the owner cleared, as the client frees the
    // block locks once a compositor went away).
    VeyrTest::ChildProcess client("LockBlockAndExit");
    // The child reads this as the block to lock.
    client.send(r.sharedmemaddr());
    EXPECT_EQ("locked", client.answer());
    // Waiting for its exit makes sure the holder is really dead before the lock is looked at
    // again.
    EXPECT_EQ(0, client.wait());
    // With the lock taken by someone else the call gives up and returns false instead of blocking.
    EXPECT_FALSE(compositor_->holdBlockLock(guidA, std::chrono::milliseconds(0)));
    // glibc keeps the lock word in the first int of the mutex and the owner in the third, so this
    // depends on its layout.
    auto* words = reinterpret_cast<int*>(block.lock());
    __atomic_store_n(&words[2], 0, __ATOMIC_RELAXED);
    // The word is cleared last and with release order: whoever sees the lock free also sees the
    // owner cleared, and a new holder's entry is not overwritten.
    __atomic_store_n(&words[0], 0, __ATOMIC_RELEASE);
    // The same call that just failed succeeds now. Even a hold of 0 ms may end a little after the
    // call returns, hence the polling below.
    ASSERT_TRUE(compositor_->holdBlockLock(guidA, std::chrono::milliseconds(0)));
    EXPECT_TRUE(VeyrTest::eventually([&] {
        const int rc = ::pthread_mutex_trylock(block.lock());
        if (rc == 0)
            ::pthread_mutex_unlock(block.lock());
        return rc == 0;
    }));
}

// The semaphore name is 20 characters long: the last ten of the GUID and the ten of "_frameSync".
// Two layers whose GUIDs end in the same ten characters would therefore share one semaphore.
TEST_F(SimCompositorTest, PostsEveryLiveLayersFrameSync)
{
    // The name both ends cut from the GUID: its last 20 characters with the suffix.
    EXPECT_EQ("b4c3d2e1f0_frameSync", frameSyncSystemName("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));

    // The client may make its semaphore first (a layer registered again after a restart):
    // the compositor then posts that very one.
    sem_t* a = ::sem_open(frameSyncSystemName(guidA).c_str(), O_CREAT, 0600, 0);
    // Made with a count of zero, so any post seen later came from the compositor.
    ASSERT_NE(SEM_FAILED, a);
    ASSERT_TRUE(client_.call(layerRequest(NEW_CLIENT, guidA)).wassuccessful());
    ASSERT_TRUE(client_.call(layerRequest(NEW_CLIENT, guidB)).wassuccessful());
    // Opened without O_CREAT: it succeeds only if the compositor has made the semaphore by the
    // time its reply arrives.
    sem_t* b = ::sem_open(frameSyncSystemName(guidB).c_str(), 0);
    ASSERT_NE(SEM_FAILED, b);
    EXPECT_TRUE(postedAgain(a));
    EXPECT_TRUE(postedAgain(b));

    compositor_->setFrameSyncPaused(true);
    // Read after pausing, as the figure to compare with below. No round may be counted once
    // setFrameSyncPaused has returned.
    const uint64_t rounds = compositor_->framesPosted();
    // Takes the posts made before the pause, so that the try after the sleep can only meet a new
    // one.
    while (::sem_trywait(a) == 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(0, ::sem_trywait(a)) << "posted while paused";
    EXPECT_EQ(rounds, compositor_->framesPosted());
    compositor_->setFrameSyncPaused(false);
    // Posting resumes for the same semaphore; the client does not have to open it again.
    EXPECT_TRUE(postedAgain(a));

    // A deleted layer's semaphore goes; the other's posts go on.
    ASSERT_TRUE(client_.call(layerRequest(OBSOLETE_CLIENT, guidA)).wassuccessful());
    // Only the name is gone. The handle a stays valid until it is closed at the end.
    EXPECT_FALSE(semaphoreExists(frameSyncSystemName(guidA)));
    EXPECT_TRUE(postedAgain(b));
    ::sem_close(a);
    ::sem_close(b);
}

TEST_F(SimCompositorTest, StopLeavesNothingAndRestartForgetsEveryRegistration)
{
    // A lambda called on the spot, so that the process is registered before the layer and the
    // result can still be const.
    const CompositorServiceReply layer = [&] {
        client_.call(processRequest(NEW_CLIENT));
        return client_.call(layerRequest(NEW_CLIENT, guidA));
    }();
    VeyrTest::OfferedBlock offered("veyrsimc_test_offered_" + std::to_string(::getpid()), Layout::size);
    ASSERT_TRUE(client_.call(layerRequest(NEW_CLIENT, guidB, offered.name())).wassuccessful());
    // The hold is on the block of layer A, which the stop has to remove all the same.
    ASSERT_TRUE(compositor_->holdBlockLock(guidA, std::chrono::minutes(1)));
    // A hanging request and a lock held for a minute must not keep it from stopping.
    compositor_->addFault({Fault::Kind::Hang, HEARTBEAT, 0, 1});
    // Sent without waiting for an answer, so that the stop finds the request unanswered.
    ASSERT_TRUE(client_.send(50, processRequest(HEARTBEAT)));

    compositor_->stop();
    EXPECT_FALSE(compositor_->running());
    RawReply reply;
    // Closed and not TimedOut: stopping ends the connection without answering the hanging request.
    EXPECT_EQ(Outcome::Closed, client_.receive(reply));
    EXPECT_TRUE(simCompositorBlocks().empty());
    EXPECT_FALSE(VeyrTest::regionExists(layer.sharedmemaddr()));
    EXPECT_TRUE(VeyrTest::regionExists(offered.name())) << "the client's own block stays";
    EXPECT_FALSE(semaphoreExists(frameSyncSystemName(guidA)));
    // The semaphore of layer B goes although its block stays: the block is the client's, the
    // semaphore belongs to the registration.
    EXPECT_FALSE(semaphoreExists(frameSyncSystemName(guidB)));
    RawCompositorClient late;
    EXPECT_FALSE(late.tryConnect(socketPath()));

    compositor_->start();
    EXPECT_TRUE(compositor_->layers().empty());
    EXPECT_TRUE(compositor_->processes().empty());
    // The client that was turned away while the compositor was stopped gets through on the same
    // path after the restart.
    ASSERT_TRUE(late.connect(socketPath()));
    EXPECT_EQ(CompositorServiceReply::CLIENT_NOT_CURRENT, late.call(processRequest(HEARTBEAT)).responsedetail())
        << "a restarted compositor knows no process";
    EXPECT_TRUE(late.call(processRequest(NEW_CLIENT)).wassuccessful());
    const auto again = late.call(layerRequest(NEW_CLIENT, guidA));
    EXPECT_TRUE(again.wassuccessful()) << "nor any layer";
    // The same GUID gets a block of another name, so a client has to map the one in the new reply
    // and cannot go on with its old mapping.
    EXPECT_NE(layer.sharedmemaddr(), again.sharedmemaddr());
}

// Does without the fixture, whose running compositor and client would already be in the starting
// counts.
TEST(SimCompositorResources, StopClosesEveryDescriptorAndMapping)
{
    const size_t descriptors = VeyrTest::openIpcDescriptors();
    const size_t mappings = VeyrTest::sharedMemoryMappings();
    char dirTemplate[] = "/tmp/veyr-simc-XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);
    VeyrSim::Compositor::Options options;
    options.socketPath = dir + "/VeyrCompositor";
    options.logRequests = false;
    // Lives through both rounds, so the counts below show what stop() itself releases, not what
    // the destructor would.
    SimCompositor compositor(options);
    // The second round is measured against the same starting counts, so something left over from a
    // restart shows as well.
    for (int run = 0; run < 2; ++run) {
        compositor.start();
        {
            // The inner block closes the client's own descriptors before anything is counted,
            // including the one passed to it.
            RawCompositorClient client;
            ASSERT_TRUE(client.connect(options.socketPath));
            client.call(processRequest(NEW_CLIENT));
            ASSERT_TRUE(client.call(layerRequest(NEW_CLIENT, guidA)).wassuccessful());
            // Brings descriptor passing into the count, since the compositor has to open something
            // to send.
            compositor.addFault({Fault::Kind::PassDescriptor, HEARTBEAT, 0, 1});
            ASSERT_TRUE(client.send(1, processRequest(HEARTBEAT)));
            RawReply reply;
            ASSERT_EQ(Outcome::Reply, client.receive(reply));
            std::vector<FileDescriptor> passed;
            ASSERT_TRUE(VeyrSim::receiveDescriptors(client.fd(), passed));
            // A hold of a minute is still running when the stop comes, and must not keep the block
            // mapped.
            ASSERT_TRUE(compositor.holdBlockLock(guidA, std::chrono::minutes(1)));
            // Shows that the counter notices a mapped block. Without this the comparison after the
            // stop could hold for no reason.
            EXPECT_GT(VeyrTest::sharedMemoryMappings(), mappings);
        }
        compositor.stop();
        EXPECT_EQ(descriptors, VeyrTest::openIpcDescriptors());
        EXPECT_EQ(mappings, VeyrTest::sharedMemoryMappings());
    }
    ::rmdir(dir.c_str());
}

TEST(SimCompositorSocket, ListensWhereTheClientLooks)
{
    using Port = Veyr::Config<Veyr::ConfigKeys::compositorClientPort>;
    // Starts from the default, whatever was configured before.
    Port::set(Veyr::Details::ConfigDefault<Veyr::ConfigKeys::compositorClientPort>::defaultValue());
    EXPECT_EQ(CommonAppDataPath(false) + "VeyrCompositor", VeyrSim::Compositor::clientSocketPath());

    // The prefix "$VEYR$" gives way to the common data path: "$VEYR$SimCompositorTest" ends up as
    // the file SimCompositorTest in that directory.
    Port::set("$VEYR$SimCompositorTest");
    // socketPath is left unset, so the compositor takes its path from the configuration. The port
    // therefore has to be set before it is constructed.
    VeyrSim::Compositor::Options options;
    options.logRequests = false;
    SimCompositor compositor(options);
    // The path is already settled before the start.
    EXPECT_EQ(CommonAppDataPath(false) + "SimCompositorTest", compositor.socketPath());
    compositor.start();
    RawCompositorClient client;
    ASSERT_TRUE(client.connect(compositor.socketPath()));
    EXPECT_TRUE(client.call(processRequest(NEW_CLIENT)).wassuccessful());
    compositor.stop();
    // The setting is not tied to this test's objects, so it is put back for tests that run later
    // in the same program.
    Port::set(Veyr::Details::ConfigDefault<Veyr::ConfigKeys::compositorClientPort>::defaultValue());
}

} // namespace
