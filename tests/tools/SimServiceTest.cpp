// The simulated service in-process: its command answers, every scripted misbehaviour, the
// region overrides, stop and restart, and that it leaves nothing behind.
// ctest-labels: threads
#include "tools/RawServiceClient.h"
#include "support/SimLeftovers.h"

#include "SimService.h"
#include "client/headset/SharedMemRecords.h"

#include <gtest/gtest.h>

#include <semaphore.h>

#include <algorithm>

using namespace Veyr;
using VeyrSim::DataType;
using VeyrSim::Fault;
using VeyrTest::MappedRegion;
using VeyrTest::Outcome;
using VeyrTest::RawReply;
using VeyrTest::RawServiceClient;
using VeyrTest::simServiceLeftovers;

namespace {

// Runs the simulated service inside the test process and talks to it over a Unix socket with a raw
// client, comparing replies, framing bytes and shared memory with what was scripted. The fixture
// starts a fresh service in its own temporary directory for each test, connects one client, and
// afterwards destroys the service and looks for anything left on the system. Tests steer the
// service through direct calls such as addFault or setRegionEntry, then observe the effect through
// the socket or the mapped regions. Where a test stops and restarts the service, the old
// connection is gone and a client must connect again.
class SimServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing X characters in place, so this has to be a writable array
        // and not a pointer to a literal. The unique directory keeps tests that run side by side
        // off each other's socket path.
        char dirTemplate[] = "/tmp/veyr-sim-XXXXXX";
        dir_ = ::mkdtemp(dirTemplate);
        VeyrSim::Options options;
        options.socketPath = dir_ + "/VeyrService";
        options.logCommands = false;
        service_ = std::make_unique<VeyrSim::SimService>(options);
        // The service has to be listening before the client connects, so start comes first.
        service_->start();
        ASSERT_TRUE(client_.connect(socketPath()));
    }
    void TearDown() override
    {
        // Destroying the service comes before the checks because they look at what its shutdown
        // leaves. The directory goes last, since rmdir only removes an empty one and would fail
        // with the socket still inside.
        service_.reset();
        EXPECT_TRUE(simServiceLeftovers().empty());
        EXPECT_NE(0, ::access(socketPath().c_str(), F_OK)) << "socket left behind";
        ::rmdir(dir_.c_str());
    }
    std::string socketPath() const { return dir_ + "/VeyrService"; }

    std::string dir_;
    // Held by pointer so that TearDown can destroy it at a chosen moment, ahead of the leftover
    // checks, and not with the fixture.
    std::unique_ptr<VeyrSim::SimService> service_;
    RawServiceClient client_;
};

// Builds a command carrying the strings in order. The integer is written only when setInt is true,
// so withStrings({}, 0, true) sends an explicit zero while withStrings({}) leaves the field unset;
// an intData passed without setInt is ignored.
ServiceCommand withStrings(std::initializer_list<std::string> strings, int64_t intData = 0, bool setInt = false)
{
    ServiceCommand c;
    for (const auto& s : strings)
        c.add_stringdata(s);
    if (setInt)
        c.set_intdata(intData);
    return c;
}

TEST_F(SimServiceTest, AnswersCommands)
{
    service_->setRuntimeVersion(1, 4, 0);
    const ServerResponse version = client_.call(ServiceCommand::RUNTIMEINFO);
    EXPECT_EQ(4, version.version().minor_num());

    const ServerResponse hardware = client_.call(ServiceCommand::GETHEADSETHARDWAREINFO);
    EXPECT_EQ("VEYR-SIM-0001", hardware.headsethardwareinfo().serialnumber());

    // Recording state per video type, and a bad video type refused.
    EXPECT_FALSE(client_.call(ServiceCommand::STARTRECORDING, withStrings({}, 1, true)).error());
    // Recording was started for type 1 only, so type 1 answers 1 and type 0 still answers 0: the
    // state is not shared between types.
    EXPECT_EQ(1, client_.call(ServiceCommand::ISRECORDING, withStrings({}, 1, true)).intdata());
    EXPECT_EQ(0, client_.call(ServiceCommand::ISRECORDING, withStrings({}, 0, true)).intdata());
    EXPECT_EQ(Veyr_ErrorCode_API_InvalidArgument,
        client_.call(ServiceCommand::ISPLAYING, withStrings({}, 5, true)).errorcode());

    // Profiles.
    EXPECT_FALSE(client_.call(ServiceCommand::CREATEPROFILE, withStrings({"Alice"})).error());
    EXPECT_EQ(Veyr_ErrorCode_Profile_InvalidName,
        client_.call(ServiceCommand::CREATEPROFILE, withStrings({"../etc"})).errorcode());
    EXPECT_FALSE(client_.call(ServiceCommand::SETCURRENTPROFILE, withStrings({"Alice"})).error());
    EXPECT_EQ("Alice", client_.call(ServiceCommand::GETCURRENTPROFILE).stringdata(0));
    // Only one create succeeded, so the count of two is Alice plus a profile the service already
    // had; the refused name must not add a third.
    EXPECT_EQ(2, client_.call(ServiceCommand::LISTPROFILES).stringdata_size());
    EXPECT_EQ(Veyr_ErrorCode_Profile_DoesntExist,
        client_.call(ServiceCommand::GETPROFILEDATALOCATION, withStrings({"Bob"})).errorcode());

    // LED brightness is checked before it is kept.
    ServiceCommand led;
    // The right value stays at 0.1 in both calls, so the left one alone decides: 2.0 is refused,
    // 0.2 is accepted and then read back.
    led.mutable_eyeledbrightness()->set_left(2.0f);
    led.mutable_eyeledbrightness()->set_right(0.1f);
    EXPECT_EQ(Veyr_ErrorCode_API_InvalidArgument, client_.call(ServiceCommand::SETEYELEDBRIGHTNESS, led).errorcode());
    led.mutable_eyeledbrightness()->set_left(0.2f);
    EXPECT_FALSE(client_.call(ServiceCommand::SETEYELEDBRIGHTNESS, led).error());
    EXPECT_FLOAT_EQ(0.2f, client_.call(ServiceCommand::GETEYELEDINFO).eyeledinfo().currentbrightnessleft());

    // Calibration: a tick reports the state and both targets.
    ServiceCommand start;
    auto* options = start.mutable_calibrationoptions();
    options->set_lazy(false);
    options->set_restart(true);
    options->set_eyebyeye(0);
    options->set_method(2);
    EXPECT_FALSE(client_.call(ServiceCommand::STARTCALIBRATION, start).error());
    const ServerResponse tick = client_.call(ServiceCommand::TICKCALIBRATION);
    EXPECT_EQ(Veyr_CalibrationState_WaitingForUser, tick.calibrationdata().state());
    // The request asked for method 2 and the tick is expected to report 1, so this field is not a
    // plain echo of the option.
    EXPECT_EQ(1, tick.calibrationdata().method());
    EXPECT_TRUE(tick.calibrationdata().targetr().IsInitialized());

    EXPECT_EQ(Veyr_ErrorCode_Code_FunctionDeprecated, client_.call(ServiceCommand::REQUESTDATA_LEGACY).errorcode());

    // A request that does not parse (no op) still gets exactly one reply.
    ASSERT_TRUE(client_.send(99, std::string("\x10\x01", 2)));
    RawReply reply;
    ASSERT_EQ(Outcome::Reply, client_.receive(reply));
    // The tag travels in the framing, outside the payload, which is why it can be echoed even when
    // the payload does not parse.
    EXPECT_EQ(99, reply.tag);
    ServerResponse refused;
    ASSERT_TRUE(refused.ParseFromString(reply.payload));
    EXPECT_TRUE(refused.error());
    EXPECT_EQ(Veyr_ErrorCode_API_InvalidArgument, refused.errorcode());

    // Every request that parsed is kept, in order; the unparsable one is not.
    const auto received = service_->received();
    // Two information calls, four on recording and playback, six on profiles, three on LEDs, two
    // on calibration and the deprecated one make 18. Adding or removing a call above changes this
    // number.
    ASSERT_EQ(18u, received.size());
    EXPECT_EQ(ServiceCommand::RUNTIMEINFO, received.front().op());
    EXPECT_EQ(ServiceCommand::REQUESTDATA_LEGACY, received.back().op());
}

TEST_F(SimServiceTest, PipelinedRequestsAreAnsweredInOrderWithTheirTags)
{
    // All three requests go out before any reply is read. The tags are deliberately unsorted, so
    // replies ordered by tag would fail, and 200 also fails if a tag is handled as a signed byte.
    for (uint8_t tag : {5, 200, 6})
        ASSERT_TRUE(client_.send(tag, ServiceCommand::RUNTIMEINFO));
    for (uint8_t tag : {5, 200, 6}) {
        RawReply reply;
        ASSERT_EQ(Outcome::Reply, client_.receive(reply));
        EXPECT_EQ(tag, reply.tag);
    }
}

// One row of the misbehaviour table: the fault to script and what the client should then observe.
struct MisbehaviourCase {
    const char* what;
    Fault fault;
    // What the client sees for one KEEPALIVE sent with tag 10.
    Outcome outcome;
    // Kind and tag are compared only when a reply arrives; rows that expect a close or a timeout
    // never reach that comparison.
    uint8_t kind;
    uint8_t tag;
    // Optional look at the parsed reply; a null function skips it.
    std::function<void(const ServerResponse&)> check;
};

TEST_F(SimServiceTest, ScriptedMisbehaviour)
{
    const int keepAlive = ServiceCommand::KEEPALIVE;
    // In each fault the second value is the operation it applies to and the last is how many times
    // it fires. The third depends on the kind: 1006 is the error code to return, while 2 and 5 set
    // how far a reply gets before it stalls.
    const MisbehaviourCase cases[] = {
        {"wrong tag", {Fault::Kind::WrongTag, keepAlive, 0, 1}, Outcome::Reply, 'F', 11, nullptr},
        {"bad kind byte", {Fault::Kind::BadKind, Fault::anyOp, 0, 1}, Outcome::Reply, 'X', 10, nullptr},
        {"error code", {Fault::Kind::ErrorCode, keepAlive, 1006, 1}, Outcome::Reply, 'F', 10,
            [](const ServerResponse& r) {
                EXPECT_TRUE(r.error());
                EXPECT_EQ(1006, r.errorcode());
            }},
        {"error flag only", {Fault::Kind::ErrorFlag, keepAlive, 0, 1}, Outcome::Reply, 'F', 10,
            [](const ServerResponse& r) {
                EXPECT_TRUE(r.error());
                // Presence is tested, not value: an unset code would read as a default, so the
                // client could not tell it from a code that was sent.
                EXPECT_FALSE(r.has_errorcode());
            }},
        {"client forgotten", {Fault::Kind::ForgetClient, keepAlive, 0, 1}, Outcome::Reply, 'F', 10,
            [](const ServerResponse& r) {
                // An absent boolean also reads as false, so presence is checked first to prove the
                // service really answered false.
                EXPECT_TRUE(r.has_booldata());
                EXPECT_FALSE(r.booldata());
                EXPECT_EQ(8, r.dataaddress_size());
            }},
        {"fault on another operation", {Fault::Kind::CloseBeforeReply, ServiceCommand::RUNTIMEINFO, 0, 1},
            Outcome::Reply, 'F', 10, nullptr},
        {"close before reply", {Fault::Kind::CloseBeforeReply, keepAlive, 0, 1}, Outcome::Closed, 0, 0, nullptr},
        {"close mid reply", {Fault::Kind::CloseMidReply, keepAlive, 0, 1}, Outcome::Closed, 0, 0, nullptr},
        {"hang", {Fault::Kind::Hang, keepAlive, 0, 1}, Outcome::TimedOut, 0, 0, nullptr},
        {"stall in the header", {Fault::Kind::StallMidReply, keepAlive, 2, 1}, Outcome::TimedOut, 0, 0, nullptr},
        {"stall in the payload", {Fault::Kind::StallMidReply, keepAlive, 5, 1}, Outcome::TimedOut, 0, 0, nullptr},
    };
    for (const MisbehaviourCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops a fault the previous case did not use up: the one scripted for RUNTIMEINFO never
        // fires here, because this loop sends only KEEPALIVE.
        service_->clearFaults();
        service_->addFault(c.fault);
        // Each case needs its own connection, since some leave theirs closed or stuck partway
        // through a reply.
        RawServiceClient client;
        ASSERT_TRUE(client.connect(socketPath()));
        ASSERT_TRUE(client.send(10, ServiceCommand::KEEPALIVE));
        RawReply reply;
        // A row that expects silence has to wait out its whole limit, so it gets 300 ms, about 0.9
        // s for the three such rows. The others return as soon as something happens, and 5000 ms
        // is only their upper bound.
        const Outcome outcome = client.receive(reply, std::chrono::milliseconds(c.outcome == Outcome::TimedOut ? 300 : 5000));
        EXPECT_EQ(c.outcome, outcome);
        if (outcome != Outcome::Reply)
            continue;
        EXPECT_EQ(c.kind, reply.kind);
        EXPECT_EQ(c.tag, reply.tag);
        ServerResponse parsed;
        // Even the replies with a wrong tag or kind byte must parse: those faults alter the
        // framing and leave the payload intact.
        ASSERT_TRUE(parsed.ParseFromString(reply.payload));
        if (c.check)
            c.check(parsed);
        // A counted fault is used up: the next request is answered normally.
        ASSERT_TRUE(client.send(12, ServiceCommand::KEEPALIVE));
        ASSERT_EQ(Outcome::Reply, client.receive(reply));
        // Tag 12 differs from both the 10 sent first and the 11 of the wrong-tag row, so a
        // repeated earlier reply cannot pass for this one.
        EXPECT_EQ(12, reply.tag);
    }
}

TEST_F(SimServiceTest, DelayHoldsTheReplyAndTheRequestsBehindIt)
{
    service_->addFault({Fault::Kind::Delay, ServiceCommand::KEEPALIVE, 300, 1});
    // Taken before the send, so the measured time covers the whole 300 ms hold; a steady clock is
    // not moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client_.send(1, ServiceCommand::KEEPALIVE));
    ASSERT_TRUE(client_.send(2, ServiceCommand::RUNTIMEINFO));
    RawReply reply;
    ASSERT_EQ(Outcome::Reply, client_.receive(reply));
    EXPECT_EQ(1, reply.tag);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // The fault names only KEEPALIVE, yet this reply still comes second, because requests on one
    // connection are answered in order.
    ASSERT_EQ(Outcome::Reply, client_.receive(reply));
    EXPECT_EQ(2, reply.tag);
}

TEST_F(SimServiceTest, RegionEntryOverridesAndAddressCount)
{
    service_->setRegionEntry(DataType::ETResults, "error:1007");
    service_->setRegionEntry(DataType::Poses, "");
    service_->setRegionEntry(DataType::Metrics, "no_such_region");
    ServerResponse reply = client_.call(ServiceCommand::KEEPALIVE);
    // Fatal on purpose: the lines below index into the list by data type and need all eight
    // entries to exist.
    ASSERT_EQ(8, reply.dataaddress_size());
    EXPECT_EQ("error:1007", reply.dataaddress(DataType::ETResults));
    EXPECT_EQ("", reply.dataaddress(DataType::Poses));
    EXPECT_EQ("no_such_region", reply.dataaddress(DataType::Metrics));
    // A type without an override still reports the name of its real region.
    EXPECT_EQ(service_->regionName(DataType::EyeImage), reply.dataaddress(DataType::EyeImage));

    service_->setAddressCount(3);
    EXPECT_EQ(3, client_.call(ServiceCommand::KEEPALIVE).dataaddress_size());
    service_->setAddressCount(0);
    EXPECT_EQ(0, client_.call(ServiceCommand::KEEPALIVE).dataaddress_size());
    // Minus one lifts the limit again. It has to come before the last check, which reads an entry
    // that does not exist while the count is 0.
    service_->setAddressCount(-1);
    service_->clearRegionEntries();
    EXPECT_EQ(service_->regionName(DataType::ETResults),
              client_.call(ServiceCommand::KEEPALIVE).dataaddress(DataType::ETResults));
}

TEST_F(SimServiceTest, UndersizedRegionsAndTornImages)
{
    // SetUp has already started the service with regions of normal size, so the new sizes are set
    // while it is stopped and show in the regions of the next start.
    service_->stop();
    service_->setRegionSize(DataType::HeadsetState, 100);
    service_->setRegionSize(DataType::PositionImage, 1000);
    service_->setTornImages(true);
    service_->start();
    ASSERT_TRUE(client_.connect(socketPath()));
    const ServerResponse reply = client_.call(ServiceCommand::KEEPALIVE);
    MappedRegion state(reply.dataaddress(DataType::HeadsetState));
    MappedRegion position(reply.dataaddress(DataType::PositionImage));
    MappedRegion image(reply.dataaddress(DataType::EyeImage));
    ASSERT_TRUE(state.valid() && position.valid() && image.valid());
    EXPECT_EQ(100u, state.size());
    EXPECT_EQ(1000u, position.size());

    // Wait for images to be published, then every copy is torn.
    const uint64_t posted = service_->eyeFramesPosted();
    while (service_->eyeFramesPosted() < posted + 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto copy = image.copy<SharedMem::EyeImage>();
    // A record nobody has written would hold a zero timestamp, so this shows that the mismatch
    // below comes from a published image.
    EXPECT_NE(0u, copy->timestamp);
    EXPECT_NE(copy->timestamp, copy->trailingCheck);
    EXPECT_TRUE(service_->running()) << "writing into small regions must not fail";
}

TEST_F(SimServiceTest, StopRemovesEverythingAndRestartServesAgain)
{
    const ServerResponse before = client_.call(ServiceCommand::KEEPALIVE);
    const std::string sync = client_.call(ServiceCommand::GETEYEFRAMESYNCLOCATION).stringdata(0);
    // A hanging request must not keep the service from stopping.
    service_->addFault({Fault::Kind::Hang, ServiceCommand::RUNTIMEINFO, 0, 1});
    ASSERT_TRUE(client_.send(50, ServiceCommand::RUNTIMEINFO));
    // Gives the service time to take up the request, so that stop meets one that is already
    // hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    service_->stop();
    EXPECT_FALSE(service_->running());
    RawReply reply;
    // The waiting client must see the connection close, not run into its own timeout.
    EXPECT_EQ(Outcome::Closed, client_.receive(reply));
    EXPECT_TRUE(simServiceLeftovers().empty());
    // Without O_CREAT sem_open only opens an existing semaphore, so failure here means the name
    // has been removed.
    EXPECT_EQ(SEM_FAILED, ::sem_open(sync.c_str(), 0));
    RawServiceClient late;
    EXPECT_FALSE(late.tryConnect(socketPath()));

    service_->start();
    ASSERT_TRUE(late.connect(socketPath()));
    const ServerResponse after = late.call(ServiceCommand::KEEPALIVE);
    ASSERT_EQ(8, after.dataaddress_size());
    EXPECT_NE(before.dataaddress(DataType::ETResults), after.dataaddress(DataType::ETResults))
        << "a restarted service names new regions";
    MappedRegion eye(after.dataaddress(DataType::ETResults));
    EXPECT_TRUE(eye.valid());
}

// A restarted service used to accept clients before its first records were written: a client
// reconnecting at once mapped all-zero records (a zero frustum gives infinite matrices).
TEST_F(SimServiceTest, FirstRecordsAreWrittenBeforeAClientIsAccepted)
{
    // A slow first frame: the publishing thread takes a while before it writes anything.
    VeyrSim::RecordScript slow;
    // Only sleeps and leaves the record alone, which widens the gap between start and the first
    // write.
    slow.metrics = [](SharedMem::Metrics_1&) { std::this_thread::sleep_for(std::chrono::milliseconds(15)); };
    service_->setRecordScript(slow);
    // Looks at the record byte by byte, so one helper serves every record type without knowing its
    // fields.
    const auto allZero = [](const auto& record) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
        return std::all_of(bytes, bytes + sizeof record, [](unsigned char b) { return b == 0; });
    };
    // The order of first write and accept is a matter of thread timing, and a single round could
    // pass by luck.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        service_->stop();
        service_->start();
        RawServiceClient client;
        // Connects straight after start with no wait in between, as that is the moment under test.
        ASSERT_TRUE(client.connect(socketPath()));
        const ServerResponse reply = client.call(ServiceCommand::KEEPALIVE);
        ASSERT_EQ(8, reply.dataaddress_size());
        MappedRegion metrics(reply.dataaddress(DataType::Metrics));
        MappedRegion eye(reply.dataaddress(DataType::ETResults));
        MappedRegion state(reply.dataaddress(DataType::HeadsetState));
        ASSERT_TRUE(metrics.valid() && eye.valid() && state.valid());
        EXPECT_FALSE(allZero(*metrics.copy<SharedMem::Metrics_1>())) << "metrics";
        EXPECT_FALSE(allZero(*eye.copy<SharedMem::ETResults_2>())) << "eye tracking";
        EXPECT_FALSE(allZero(*state.copy<SharedMem::HeadsetState_2>())) << "headset state";
        // A record with only some fields written would pass the all-zero check, so the projection
        // is checked by itself.
        EXPECT_NE(0.f, metrics.copy<SharedMem::Metrics_1>()->leftProjection.left);
    }
}

TEST_F(SimServiceTest, RefusesToStartWhereAServiceListens)
{
    VeyrSim::Options options;
    options.socketPath = socketPath();
    options.logCommands = false;
    // Local to the test, so it is destroyed while the first service still runs and before TearDown
    // looks for leftovers.
    VeyrSim::SimService second(options);
    EXPECT_THROW(second.start(), std::runtime_error);
    EXPECT_FALSE(second.running());
    // The first one still answers.
    EXPECT_FALSE(client_.call(ServiceCommand::RUNTIMEINFO).error());
}

} // namespace
