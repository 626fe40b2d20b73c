// veyr-sim-service run as its own process: it answers a keep-alive with its region names,
// publishes moving data with the image check words, posts the eye-frame semaphore, and
// removes its socket, regions and semaphore when SIGTERM ends it.
#include "tools/RawServiceClient.h"
#include "support/SimLeftovers.h"
#include "support/SpawnProgram.h"

#include "client/headset/SharedMemRecords.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <semaphore.h>
#include <sys/wait.h>
#include <time.h>

using namespace Veyr;
using VeyrTest::MappedRegion;
using VeyrTest::RawServiceClient;
using VeyrTest::simServiceLeftovers;

namespace {

class ServiceProcess {
public:
    explicit ServiceProcess(std::vector<std::string> args)
    {
        char dirTemplate[] = "/tmp/veyr-simproc-XXXXXX";
        dir_ = ::mkdtemp(dirTemplate);
        socket_ = dir_ + "/VeyrService";
        const std::string program = VEYR_TEST_BINARY_DIR "/tools/veyr-sim-service";
        args.insert(args.begin(), {program, socket_});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        running_ = pid_;
    }
    // One still running is killed, and its regions and semaphore removed.
    ~ServiceProcess()
    {
        VeyrTest::endProgram(running_, SIGKILL, std::chrono::seconds(20), VeyrTest::removeSimLeftovers);
        ::rmdir(dir_.c_str());
    }
    // SIGTERM, which the service answers by removing what it made; its wait status, or -1 when
    // it had to be killed after 20 s.
    int terminate() { return VeyrTest::endProgram(running_, SIGTERM, std::chrono::seconds(20)); }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }

private:
    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
    pid_t running_ = -1; // until ended
};

TEST(SimServiceProcess, ServesKeepAliveRegionsAndEyeFramesThenCleansUp)
{
    ServiceProcess service({"--play", "gaze-sweep", "--seconds", "60"});
    ASSERT_GT(service.pid(), 0);
    RawServiceClient client;
    ASSERT_TRUE(client.connect(service.socket())) << "the service never listened";

    ServiceCommand keepAlive;
    keepAlive.add_stringdata("/usr/bin/test-app");
    keepAlive.set_capabilities(0x7FFFF8);
    const ServerResponse reply = client.call(ServiceCommand::KEEPALIVE, keepAlive);
    EXPECT_FALSE(reply.error());
    EXPECT_FALSE(reply.has_errorcode());
    EXPECT_TRUE(reply.has_booldata() && reply.booldata());
    ASSERT_EQ(8, reply.dataaddress_size());
    EXPECT_EQ("error:4001", reply.dataaddress(0));
    EXPECT_EQ("error:4001", reply.dataaddress(2));

    const size_t sizes[8] = {0, 184, 0, 4096, 784, 512, 460936, 921736};
    std::vector<std::string> names;
    for (int i : {1, 3, 4, 5, 6, 7}) {
        MappedRegion region(reply.dataaddress(i));
        ASSERT_TRUE(region.valid()) << reply.dataaddress(i);
        EXPECT_EQ(sizes[i], region.size()) << reply.dataaddress(i);
        names.push_back(reply.dataaddress(i));
    }

    MappedRegion state(reply.dataaddress(1)), eye(reply.dataaddress(3)), poses(reply.dataaddress(4)),
        metrics(reply.dataaddress(5)), image(reply.dataaddress(6)), position(reply.dataaddress(7));
    const auto firstEye = eye.copy<SharedMem::ETResults_2>();
    ::usleep(300000);
    const auto secondEye = eye.copy<SharedMem::ETResults_2>();
    EXPECT_GT(secondEye->frameId, firstEye->frameId);
    EXPECT_GT(secondEye->timestamp, firstEye->timestamp);
    EXPECT_NE(firstEye->gazeRay.direction.x, secondEye->gazeRay.direction.x) << "the gaze sweeps";
    EXPECT_EQ(12u, secondEye->left.shapePointCount);
    EXPECT_EQ(SharedMem::EyeState::EyeOpened, secondEye->right.eyeState);
    EXPECT_EQ(Veyr_ErrorCode_None, secondEye->gazeRayError);
    EXPECT_FLOAT_EQ(63.0f, secondEye->iod);

    const auto headset = state.copy<SharedMem::HeadsetState_2>();
    EXPECT_EQ(45, headset->firmwareVersion);
    EXPECT_EQ(1, headset->hardwareReady);
    EXPECT_LT(headset->currentTime - headset->lastEyeFrameTime, 500u);

    const auto pose = poses.copy<SharedMem::Poses_1>();
    EXPECT_EQ(1, pose->slots[0].tracked);
    EXPECT_EQ(0, pose->slots[1].tracked);
    EXPECT_FLOAT_EQ(1.6f, pose->slots[0].position.y);

    const auto geometry = metrics.copy<SharedMem::Metrics_1>();
    EXPECT_FLOAT_EQ(0.032f, geometry->rightEyeToHead.mat[3][0]);
    EXPECT_FLOAT_EQ(-1.0f, geometry->leftProjection.left);

    // An image is complete when its check words agree; the service rewrites it at ~33 Hz, so
    // one of three copies is complete even if a copy overlaps a write.
    bool complete = false;
    for (int attempt = 0; attempt < 3 && !complete; ++attempt) {
        const auto copy = image.copy<SharedMem::EyeImage>();
        complete = copy->timestamp == copy->trailingCheck && copy->timestamp != 0;
        if (complete) {
            EXPECT_EQ(Veyr_ErrorCode_None, copy->error);
            EXPECT_EQ(640u * 240u, copy->length);
        }
    }
    EXPECT_TRUE(complete);
    const auto camera = position.copy<SharedMem::PositionImage>();
    EXPECT_NE(0u, camera->frameNumber);

    // The eye-frame signal: a post arrives after the wait begins.
    const ServerResponse sync = client.call(ServiceCommand::GETEYEFRAMESYNCLOCATION);
    ASSERT_EQ(1, sync.stringdata_size());
    const std::string syncName = sync.stringdata(0);
    ASSERT_FALSE(syncName.empty());
    EXPECT_LE(syncName.size(), 20u);
    sem_t* semaphore = ::sem_open(syncName.c_str(), 0);
    ASSERT_NE(SEM_FAILED, semaphore);
    while (::sem_trywait(semaphore) == 0) {
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    EXPECT_EQ(0, ::sem_timedwait(semaphore, &deadline));
    ::sem_close(semaphore);

    const int status = service.terminate();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(simServiceLeftovers(service.pid()).empty());
    for (const auto& name : names)
        EXPECT_FALSE(VeyrTest::regionExists(name)) << name;
    EXPECT_EQ(SEM_FAILED, ::sem_open(syncName.c_str(), 0));
    EXPECT_NE(0, ::access(service.socket().c_str(), F_OK)) << "socket left behind";
}

TEST(SimServiceProcess, CommandLine)
{
    const std::string program = VEYR_TEST_BINARY_DIR "/tools/veyr-sim-service";
    auto run = [&](const std::string& args) {
        const int status = std::system((program + " " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(0, run("--help"));
    EXPECT_EQ(2, run(""));
    EXPECT_EQ(2, run("/tmp/x.sock --play nothing"));
    EXPECT_EQ(2, run("/tmp/x.sock --hang NOSUCHOP"));
    EXPECT_EQ(2, run("/tmp/x.sock --region 8=name"));
    // A path that is not a socket is never replaced.
    EXPECT_EQ(1, run("/dev/null --seconds 1"));

    // Numbers: a taken one gets as far as the path above (1), a refused one is a usage error (2).
    const struct {
        const char* value;
        int exitCode;
    } numbers[] = {
        {"7", 1},  {"-1", 1}, {"' 7'", 1}, {"+7", 1},   {"7x", 2},   {"'7 '", 2},
        {"''", 2}, {"+", 2},  {"+-7", 2},  {"0x10", 2}, {"99999999999999999999", 2},
    };
    for (const auto& n : numbers)
        EXPECT_EQ(n.exitCode, run(std::string("/dev/null --address-count ") + n.value)) << n.value;
}

} // namespace
