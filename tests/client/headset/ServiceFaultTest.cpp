// A misbehaving runtime service, end to end through the exported functions: for each fault of
// the simulated service the calls return error codes, the process lives, destroying the
// headset returns within a second, and no descriptor or shared-memory mapping stays behind.
// ctest-labels: threads
#include "SimService.h"
#include "support/LogCapture.h"
#include "support/OpenDescriptors.h"
#include "support/TempHome.h"
#include "common/Config.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using VeyrSim::Fault;
using VeyrSim::SimService;
using VeyrTest::openDescriptors;
using VeyrTest::sharedMemoryMappings;
using namespace std::chrono_literals;

// Runs the body on a thread of its own and ends the process with a message if it has not
// returned in time: a hang must fail the test, not stall the whole run.
template <class F>
auto withinSeconds(int seconds, const char* what, F&& body) -> decltype(body())
{
    auto future = std::async(std::launch::async, std::forward<F>(body));
    if (future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: %s did not return within %d s\n", what, seconds);
        std::fflush(stderr);
        std::_Exit(3);
    }
    return future.get();
}

// Polls a call until it gives the wanted code (about five seconds at most); returns the last.
Veyr_ErrorCode eventuallyReturns(Veyr_ErrorCode wanted, const std::function<Veyr_ErrorCode()>& call)
{
    Veyr_ErrorCode last = call();
    for (int i = 0; i < 250 && last != wanted; ++i) {
        std::this_thread::sleep_for(20ms);
        last = call();
    }
    return last;
}

// Every capability but direct screen access.
constexpr auto allCaps = static_cast<Veyr_ClientCapabilities>(
    Veyr_ClientCapabilities_OrientationTracking | Veyr_ClientCapabilities_PositionTracking
    | Veyr_ClientCapabilities_PositionImage | Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_GazeDepth
    | Veyr_ClientCapabilities_UserPresence | Veyr_ClientCapabilities_UserAttentionShift
    | Veyr_ClientCapabilities_UserIOD | Veyr_ClientCapabilities_UserIPD | Veyr_ClientCapabilities_EyeTorsion
    | Veyr_ClientCapabilities_EyeShape | Veyr_ClientCapabilities_EyesImage | Veyr_ClientCapabilities_EyeballRadius
    | Veyr_ClientCapabilities_IrisRadius | Veyr_ClientCapabilities_PupilRadius
    | Veyr_ClientCapabilities_GazedObjectDetection | Veyr_ClientCapabilities_PupilShape);
constexpr Veyr_ErrorCode anyError = static_cast<Veyr_ErrorCode>(-1); // any code but None

// The calls each case makes, with the codes they gave.
struct Results {
    Veyr_ErrorCode fetchEyeTracking;
    Veyr_ErrorCode fetchPose;
    Veyr_ErrorCode hardwareConnected;
    Veyr_ErrorCode eyesImage;
    Veyr_ErrorCode softwareVersions;
    Veyr_ErrorCode hardwareInfo;
    Veyr_ErrorCode tare;
};

Results callEverything(Veyr_Headset h)
{
    static Veyr_BitmapImage image; // too large for a stack
    Results r;
    Veyr_FrameTimestamp timestamp;
    r.fetchEyeTracking = veyr_Headset_fetchEyeTrackingData(h, &timestamp);
    Veyr_Vec3 gaze;
    (void)veyr_Headset_getGazeVector(h, Veyr_Eye_Left, &gaze);
    r.fetchPose = veyr_Headset_fetchPoseData(h, &timestamp);
    Veyr_Pose pose;
    (void)veyr_Headset_getPose(h, &pose);
    bool connected = false;
    r.hardwareConnected = veyr_Headset_isHardwareConnected(h, &connected);
    r.eyesImage = veyr_Headset_getEyesImage(h, &image);
    float iod;
    (void)veyr_Headset_getRenderIOD(h, &iod);
    Veyr_Versions versions;
    r.softwareVersions = veyr_Headset_getSoftwareVersions(h, &versions);
    Veyr_HeadsetHardwareInfo info;
    r.hardwareInfo = veyr_Headset_getHardwareInfo(h, &info);
    r.tare = veyr_Headset_tareOrientationSensor(h);
    return r;
}

struct FaultCase {
    const char* name;
    // Prepares the service before it starts.
    std::function<void(SimService&)> prepare;
    // The fetch of the eye-tracking record and a command, once the heartbeat has run against
    // the fault (anyError: any code but 0).
    Veyr_ErrorCode fetch;
    Veyr_ErrorCode command;
    // The heartbeat hangs: registration changes would wait for it, so none is made.
    bool heartbeatHangs = false;
    // Further checks with the running service and the live headset.
    std::function<void(SimService&, Veyr_Headset)> more;
};

void addFault(SimService& s, Fault::Kind kind, int op = Fault::anyOp, int64_t value = 0, int count = -1)
{
    Fault f;
    f.kind = kind;
    f.op = op;
    f.value = value;
    f.count = count;
    s.addFault(f);
}

// A FIFO under /dev/shm, for the service to name as a region; removed by the fixture.
std::string fifoRegionName()
{
    return "veyr_test_fifo_" + std::to_string(::getpid());
}

const FaultCase kCases[] = {
    {"HangMidRequest",
     [](SimService& s) { addFault(s, Fault::Kind::Hang, Veyr::ServiceCommand::KEEPALIVE); },
     // No keep-alive ever completes; a command waits behind the hung exchange, unsent, and
     // expires in the queue.
     Veyr_ErrorCode_Data_NoUpdate, Veyr_ErrorCode_Connect_NotConnected, true, nullptr},
    {"CloseBeforeReply", [](SimService& s) { addFault(s, Fault::Kind::CloseBeforeReply); }, anyError, anyError, false,
     nullptr},
    {"CloseMidReply", [](SimService& s) { addFault(s, Fault::Kind::CloseMidReply); }, anyError, anyError, false,
     nullptr},
    {"WrongTag", [](SimService& s) { addFault(s, Fault::Kind::WrongTag); }, anyError, anyError, false, nullptr},
    {"BadKindByte", [](SimService& s) { addFault(s, Fault::Kind::BadKind); }, anyError, anyError, false, nullptr},
    {"ReplyOverSizeLimit",
     // A keep-alive reply of more than 65535 bytes: its header can only carry the low 16 bits
     // of the length, so the client reads a cut message and the rest as the next replies.
     [](SimService& s) { s.setRegionEntry(0, std::string(70000, 'x')); }, anyError, anyError, false, nullptr},
    {"ErrorCode",
     // Every reply carries the code: commands give it back. The keep-alive's regions are still
     // named, so the records stay readable.
     [](SimService& s) { addFault(s, Fault::Kind::ErrorCode, Fault::anyOp, Veyr_ErrorCode_Hardware_Disconnected); },
     Veyr_ErrorCode_None, Veyr_ErrorCode_Hardware_Disconnected, false, nullptr},
    {"ErrorFlagWithoutCode", [](SimService& s) { addFault(s, Fault::Kind::ErrorFlag); }, Veyr_ErrorCode_None,
     Veyr_ErrorCode_UnknownError, false, nullptr},
    {"KeepAliveErrorCode",
     // Only the keep-alive fails: the error goes to every slot until a pass succeeds.
     [](SimService& s) {
         addFault(s, Fault::Kind::ErrorCode, Veyr::ServiceCommand::KEEPALIVE, Veyr_ErrorCode_Hardware_Disconnected);
         s.setAddressCount(0);
     },
     // The versions call also reads the headset-state record, whose slot holds that error.
     Veyr_ErrorCode_Hardware_Disconnected, Veyr_ErrorCode_Hardware_Disconnected, false, nullptr},
    {"MissingRegionNames",
     // Only the first three data types are named: eye tracking and everything after it not.
     [](SimService& s) { s.setAddressCount(3); }, Veyr_ErrorCode_Data_NoUpdate, Veyr_ErrorCode_None, false,
     [](SimService&, Veyr_Headset h) {
         Veyr_FrameTimestamp timestamp;
         EXPECT_EQ(veyr_Headset_fetchPoseData(h, &timestamp), Veyr_ErrorCode_Data_NoUpdate);
         bool connected = false;
         EXPECT_EQ(veyr_Headset_isHardwareConnected(h, &connected), Veyr_ErrorCode_None);
     }},
    {"MalformedRegionNames",
     [](SimService& s) {
         s.setRegionEntry(3, "error:1004");
         s.setRegionEntry(4, "/veyr_no_such_region");
         s.setRegionEntry(5, "not/a/region");
     },
     Veyr_ErrorCode_Data_Uncalibrated, Veyr_ErrorCode_None, false,
     [](SimService&, Veyr_Headset h) {
         Veyr_FrameTimestamp timestamp;
         EXPECT_EQ(veyr_Headset_fetchPoseData(h, &timestamp), Veyr_ErrorCode_Data_NoUpdate);
         Veyr_ProjectionParams left, right;
         EXPECT_NE(veyr_Headset_getRawProjectionValues(h, &left, &right), Veyr_ErrorCode_None);
     }},
    {"EmptyAndNilErrorRegionNames",
     [](SimService& s) {
         s.setRegionEntry(3, "");
         s.setRegionEntry(4, "error:0");
         s.setRegionEntry(5, "error:");
     },
     Veyr_ErrorCode_Data_NoUpdate, Veyr_ErrorCode_None, false,
     [](SimService&, Veyr_Headset h) {
         Veyr_FrameTimestamp timestamp;
         EXPECT_EQ(veyr_Headset_fetchPoseData(h, &timestamp), Veyr_ErrorCode_UnknownError);
     }},
    {"RegionNamesAFifo",
     // The heartbeat used to block opening it, holding the locks that fetches and destroy wait for.
     [](SimService& s) {
         ::mkfifo(("/dev/shm/" + fifoRegionName()).c_str(), 0600);
         s.setRegionEntry(3, fifoRegionName());
     },
     Veyr_ErrorCode_Data_NoUpdate, Veyr_ErrorCode_None, false, nullptr},
    {"UndersizedRegion", [](SimService& s) { s.setRegionSize(3, 1000); }, Veyr_ErrorCode_Data_NoUpdate,
     Veyr_ErrorCode_None, false, nullptr},
    {"TornImageWrittenContinuously",
     [](SimService& s) {
         s.setTornImages(true);
         s.setImageFlood(true);
     },
     Veyr_ErrorCode_None, Veyr_ErrorCode_None, false,
     [](SimService& s, Veyr_Headset h) {
         // A region not yet written is all zeros, which passes the check as an empty image: a
         // loaded machine used to fetch one before the flood's first write.
         ASSERT_TRUE(VeyrTest::eventually([&] { return s.imagesPublished() > 0; }));
         // Each fetch tries three copies of the image; none is ever complete.
         static Veyr_BitmapImage image;
         Veyr_FrameTimestamp timestamp;
         for (int i = 0; i < 20; ++i) {
             EXPECT_EQ(veyr_Headset_fetchEyeTrackingData(h, &timestamp), Veyr_ErrorCode_None);
             EXPECT_EQ(veyr_Headset_getEyesImage(h, &image), Veyr_ErrorCode_Data_Unreadable);
         }
     }},
    {"StopAndRestart", [](SimService&) {}, Veyr_ErrorCode_None, Veyr_ErrorCode_None, false,
     [](SimService& s, Veyr_Headset h) {
         Veyr_FrameTimestamp timestamp;
         Veyr_Versions versions;
         s.stop();
         EXPECT_EQ(eventuallyReturns(Veyr_ErrorCode_Connect_NotConnected,
                                     [&] { return veyr_Headset_fetchEyeTrackingData(h, &timestamp); }),
                   Veyr_ErrorCode_Connect_NotConnected);
         EXPECT_EQ(veyr_Headset_getSoftwareVersions(h, &versions), Veyr_ErrorCode_Connect_NotConnected);
         s.start();
         EXPECT_EQ(eventuallyReturns(Veyr_ErrorCode_None, [&] { return veyr_Headset_fetchEyeTrackingData(h, &timestamp); }),
                   Veyr_ErrorCode_None);
         EXPECT_EQ(eventuallyReturns(Veyr_ErrorCode_None, [&] { return veyr_Headset_getSoftwareVersions(h, &versions); }),
                   Veyr_ErrorCode_None);
     }},
};

// The case's name in test names and messages.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServiceFaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    // The warm-up's service and the case's listen on the one socket, which the library is
    // pointed at through the store before any headset runs.
    ServiceFaultTest()
    {
        Veyr::Config<Veyr::ConfigKeys::autostartService>::set(false);
        Veyr::Config<Veyr::ConfigKeys::logWriteToStdout>::set(false);
        Veyr::Config<Veyr::ConfigKeys::runtimeIPCPort>::set(socketPath());
    }

    ~ServiceFaultTest() override { ::unlink(("/dev/shm/" + fifoRegionName()).c_str()); }

    std::string socketPath() const { return home_.path() + "/VeyrService"; }

    std::unique_ptr<SimService> makeService()
    {
        VeyrSim::Options options;
        options.socketPath = socketPath();
        options.logCommands = false;
        return std::make_unique<SimService>(options);
    }

    // Everything the process makes once (the log's sockets, the lifecycle manager's first
    // use) is made by one whole headset life against a good service before counting.
    void warmUp()
    {
        auto service = makeService();
        service->start();
        Veyr_Headset h = nullptr;
        ASSERT_EQ(veyr_createHeadset(allCaps, &h), Veyr_ErrorCode_None);
        Veyr_FrameTimestamp timestamp;
        eventuallyReturns(Veyr_ErrorCode_None, [&] { return veyr_Headset_fetchEyeTrackingData(h, &timestamp); });
        ASSERT_EQ(veyr_Headset_destroy(h), Veyr_ErrorCode_None);
        service->stop();
    }

    // Descriptors and mappings settle a moment after the service stops (its threads close
    // their connections as they end).
    static bool settlesTo(size_t fds, size_t maps)
    {
        return VeyrTest::eventually([&] { return openDescriptors() <= fds && sharedMemoryMappings() <= maps; });
    }

    VeyrTest::TempHome home_;
};

TEST_P(ServiceFaultTest, CallsFailCleanly)
{
    const FaultCase& c = GetParam();
    warmUp();
    const size_t fdsBefore = openDescriptors();
    const size_t mapsBefore = sharedMemoryMappings();

    auto service = makeService();
    c.prepare(*service);
    service->start();

    Veyr_Headset h = nullptr;
    ASSERT_EQ(veyr_createHeadset(allCaps, &h), Veyr_ErrorCode_None);
    ASSERT_NE(h, nullptr);

    if (c.heartbeatHangs) {
        // The heartbeat thread's first keep-alive reaches the service and never returns.
        ASSERT_TRUE(VeyrTest::eventually([&] { return !service->received().empty(); }));
    } else {
        // A registration change runs a heartbeat pass inside the call.
        withinSeconds(10, "unregisterCapabilities", [&] {
            return veyr_Headset_unregisterCapabilities(h, Veyr_ClientCapabilities_UserIOD);
        });
        withinSeconds(10, "registerCapabilities", [&] {
            return veyr_Headset_registerCapabilities(h, Veyr_ClientCapabilities_UserIOD);
        });
    }

    Veyr_FrameTimestamp timestamp;
    const Veyr_ErrorCode fetch = withinSeconds(10, "fetchEyeTrackingData", [&] {
        return c.fetch == anyError ? veyr_Headset_fetchEyeTrackingData(h, &timestamp)
                                   : eventuallyReturns(c.fetch, [&] { return veyr_Headset_fetchEyeTrackingData(h, &timestamp); });
    });
    if (c.fetch == anyError)
        EXPECT_NE(fetch, Veyr_ErrorCode_None);
    else
        EXPECT_EQ(fetch, c.fetch);

    const Results r = withinSeconds(30, "the exported calls", [&] { return callEverything(h); });
    if (c.command == anyError)
        EXPECT_NE(r.softwareVersions, Veyr_ErrorCode_None);
    else
        EXPECT_EQ(r.softwareVersions, c.command);
    if (c.fetch == anyError) {
        // Nothing the service said may read as data.
        EXPECT_NE(r.fetchPose, Veyr_ErrorCode_None);
        EXPECT_NE(r.eyesImage, Veyr_ErrorCode_None);
    }

    if (c.more)
        withinSeconds(60, "the case's own checks", [&] { c.more(*service, h); });

    const auto start = std::chrono::steady_clock::now();
    const Veyr_ErrorCode destroyed = withinSeconds(10, "veyr_Headset_destroy", [&] { return veyr_Headset_destroy(h); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(destroyed, Veyr_ErrorCode_None);
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(veyr_Headset_destroy(h), Veyr_ErrorCode_API_InvalidArgument);

    service->stop();
    service.reset();
    EXPECT_TRUE(settlesTo(fdsBefore, mapsBefore)) << "descriptors " << fdsBefore << " -> " << openDescriptors()
                                                  << ", /dev/shm mappings " << mapsBefore << " -> "
                                                  << sharedMemoryMappings();
}

INSTANTIATE_TEST_SUITE_P(Faults, ServiceFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace
