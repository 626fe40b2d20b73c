// veyr-sim-compositor run as its own process: it makes a layer's block at the resolution it
// was given, posts the frame-sync semaphore, removes everything when SIGTERM ends it, and a
// block lock it held when it was killed stays taken until freed from outside; and its command
// line.
#include "tools/simcompositor/RawCompositorClient.h"

#include "SimBlockLayout.h"
#include "support/SimLeftovers.h"
#include "support/SpawnProgram.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace Veyr;
using VeyrSim::Compositor::frameSyncSystemName;
using VeyrTest::layerRequest;
using VeyrTest::MappedBlock;
using VeyrTest::processRequest;
using VeyrTest::RawCompositorClient;
namespace Layout = VeyrSim::Compositor::BlockLayout;

namespace {

const std::string program = VEYR_TEST_BINARY_DIR "/tools/veyr-sim-compositor";
const std::string kProcessGuid = VeyrTest::testGuid(1);

timespec realtimeIn(int seconds)
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += seconds;
    return t;
}

class CompositorProcess {
public:
    explicit CompositorProcess(std::vector<std::string> args)
    {
        char dirTemplate[] = "/tmp/veyr-simcproc-XXXXXX";
        dir_ = ::mkdtemp(dirTemplate);
        socket_ = dir_ + "/VeyrCompositor";
        args.insert(args.begin(), {program, socket_, "--quiet"});
        pid_ = VeyrTest::spawnProgram(std::move(args));
    }
    // One still running is killed, and what it made removed (its blocks; the frame-sync
    // semaphores carry the GUIDs the test chose).
    ~CompositorProcess()
    {
        VeyrTest::endProgram(pid_, SIGKILL, std::chrono::seconds(20), VeyrTest::removeSimLeftovers);
        ::unlink(socket_.c_str());
        ::rmdir(dir_.c_str());
    }
    // Sends the signal and waits for the end: the wait status, or -1 after 20 s.
    int end(int signal) { return VeyrTest::endProgram(pid_, signal, std::chrono::seconds(20)); }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }

private:
    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

TEST(SimCompositorProcess, ServesALayerThenRemovesEverythingOnSigterm)
{
    CompositorProcess compositor({"--resolution", "640x480", "--fps", "100", "--seconds", "60"});
    ASSERT_GT(compositor.pid(), 0);
    RawCompositorClient client;
    ASSERT_TRUE(client.connect(compositor.socket())) << "the compositor never listened";
    EXPECT_TRUE(client.call(processRequest(NEW_CLIENT)).wassuccessful());
    const CompositorServiceReply layer = client.call(layerRequest(NEW_CLIENT, kProcessGuid));
    ASSERT_TRUE(layer.wassuccessful());
    EXPECT_EQ(kProcessGuid, layer.responsestring());
    {
        MappedBlock block(layer.sharedmemaddr());
        ASSERT_TRUE(block.valid());
        EXPECT_EQ(Layout::size, block.size());
        EXPECT_EQ(640, block.word(Layout::width));
        EXPECT_EQ(480, block.word(Layout::height));
    }
    sem_t* frameSync = ::sem_open(frameSyncSystemName(kProcessGuid).c_str(), 0);
    ASSERT_NE(SEM_FAILED, frameSync);
    const timespec deadline = realtimeIn(5);
    EXPECT_EQ(0, ::sem_timedwait(frameSync, &deadline));
    ::sem_close(frameSync);

    const int status = compositor.end(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(VeyrTest::regionExists(layer.sharedmemaddr()));
    EXPECT_FALSE(VeyrTest::semaphoreExists(frameSyncSystemName(kProcessGuid)));
    EXPECT_NE(0, ::access(compositor.socket().c_str(), F_OK)) << "socket left behind";
}

TEST(SimCompositorProcess, ABlockLockHeldWhenKilledStaysTakenUntilFreed)
{
    CompositorProcess compositor({"--hold-lock", "600000", "--seconds", "60"});
    RawCompositorClient client;
    ASSERT_TRUE(client.connect(compositor.socket()));
    const CompositorServiceReply layer = client.call(layerRequest(NEW_CLIENT, kProcessGuid));
    // A killed compositor removes nothing: the test does, whatever fails below.
    struct Removal {
        std::string block;
        ~Removal()
        {
            ::shm_unlink(block.c_str());
            ::sem_unlink(frameSyncSystemName(kProcessGuid).c_str());
        }
    } removal{layer.sharedmemaddr()};
    ASSERT_TRUE(layer.wassuccessful());
    MappedBlock block(layer.sharedmemaddr());
    ASSERT_TRUE(block.valid());
    EXPECT_EQ(EBUSY, ::pthread_mutex_trylock(block.lock())) << "held from before the reply";

    const int status = compositor.end(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // A normal mutex, as the compositor's: the dead holder's lock stays taken until it is freed
    // from outside, the word and the owner cleared (as the client frees block locks once the
    // compositor went away); then glibc takes it again.
    EXPECT_EQ(EBUSY, ::pthread_mutex_trylock(block.lock()));
    auto* words = reinterpret_cast<int*>(block.lock());
    __atomic_store_n(&words[2], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&words[0], 0, __ATOMIC_RELEASE);
    EXPECT_EQ(0, ::pthread_mutex_lock(block.lock())) << "usable again";
    ::pthread_mutex_unlock(block.lock());
}

TEST(SimCompositorProcess, CommandLine)
{
    auto run = [&](const std::string& args) {
        const int status = std::system((program + " " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // A taken command line gets as far as the path, which is not a socket and never replaced
    // (1); a refused one is a usage error (2).
    const struct {
        const char* args;
        int exitCode;
    } cases[] = {
        {"--help", 0},
        {"/dev/null --seconds 1", 1},
        {"/dev/null --resolution 1920x1080 --fps 120 --quiet --hang HEARTBEAT --refuse NEW_CLIENT:layer=2", 1},
        {"/dev/null --refuse OBSOLETE_CLIENT=CLIENT_NOT_CURRENT --wrong-type any=3 --response-bytes 3=2", 1},
        {"/dev/null /tmp/second.sock", 2},
        {"/dev/null --resolution 1920", 2},
        {"/dev/null --resolution 1920xtall", 2},
        {"/dev/null --fps -1", 2},
        {"/dev/null --hang NO_SUCH_MESSAGE", 2},
        {"/dev/null --hang HEARTBEAT:everyone", 2},
        {"/dev/null --refuse NEW_CLIENT=99", 2},
        {"/dev/null --block-size 0", 2},
        {"/dev/null --restart-every 1", 2},
        {"/dev/null --no-such-option", 2},
        {"/dev/null --png-dir", 2},
        {"/dev/null --png-dir /proc/self/no/such", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.exitCode, run(c.args)) << c.args;
    // The PNG folder is made when missing.
    const std::string pngs = "/tmp/veyr-simc-pngs-" + std::to_string(::getpid());
    EXPECT_EQ(1, run("/dev/null --png-dir " + pngs));
    struct stat made{};
    EXPECT_EQ(0, ::stat(pngs.c_str(), &made));
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    ::rmdir(pngs.c_str());
}

} // namespace
