// What an exporter does with bad requests, what an import does with bad replies (from a fake
// exporter of our own over the real responder), an exporter that has gone, and socket paths
// that are taken or hold something else.
// ctest-labels: threads
#include "render/RenderTextureId.h"

#include "ServerClientCommon/RawPeer.h"
#include "ServerClientCommon/RemoteResponder.h"
#include "common/AppLifecycleManager.h"
#include "render/RenderTextureTestSupport.h"
#include "render/linux/TextureDescriptorKind.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/ProgramEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

RenderTextureId exportPattern(AppLifecycleManager& alm)
{
    return RenderTextureId(alm, FileDescriptor(makePatternMemory()), kTextureMemorySize, glm::ivec2(16, 16));
}

// True when the peer closed the connection within the time, having sent nothing.
bool closedWithin(int fd, int timeoutMs)
{
    if (!readableWithin(fd, timeoutMs))
        return false;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

std::string& fakePath()
{
    static std::string path;
    return path;
}

// XDG_RUNTIME_DIR for the whole program: a private folder in this process's own home (which goes
// with the process), set before any test runs, while no thread of the library does.
[[maybe_unused]] const bool runtimeFolderSet = VeyrTest::programEnvironment([] {
    const std::string folder = std::string(std::getenv("HOME")) + "/runtime";
    ::mkdir(folder.c_str(), 0700);
    VeyrTest::setEnv("XDG_RUNTIME_DIR", folder);
});

class RenderTextureIdFailuresTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        alm_.reset();
        fds_.expectNoLeak();
    }

    FdLeakCheck fds_;
    TempDir dir_;
    std::unique_ptr<AppLifecycleManager> alm_ = std::make_unique<AppLifecycleManager>(false);
};

// A request other than the one byte 'A' ends that client's connection with an error line and
// no reply; the exporter serves the next importer as before. A descriptor sent along with a
// request is closed unread.
TEST_F(RenderTextureIdFailuresTest, TheExporterRefusesBadRequestsAndServesOn)
{
    LogCapture capture;
    RenderTextureId exporter = exportPattern(*alm_);
    const RenderTextureIdSharedMem record = exporter.toSharedMem();
    struct Case {
        std::string payload;
        std::string error;
    };
    const Case cases[] = {
        {"AA", "Error in client responder thread: Invalid message for texture export op"},
        {"", "Error in client responder thread: Invalid message for texture export op"},
        {"B", "Error in client responder thread: Unknown code for TextureSharingOp: 66"},
        {"\xff", "Error in client responder thread: Unknown code for TextureSharingOp: 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        RawFd bad = rawConnect(record.getPath());
        ASSERT_GE(bad.fd, 0);
        ASSERT_TRUE(rawWriteAll(bad.fd, rawHeader('F', 1, static_cast<unsigned>(c.payload.size()))));
        ASSERT_TRUE(rawWriteAll(bad.fd, c.payload));
        EXPECT_TRUE(closedWithin(bad.fd, 5000));
        EXPECT_TRUE(eventually([&] { return capture.contains(LogLevel::Error, c.error); }));
        RenderTextureId second(*alm_, record);
        EXPECT_TRUE(second.isValid());
        EXPECT_EQ(second.getSize(), glm::ivec2(16, 16));
    }

    auto passed = Veyr::pipe();
    RawFd client = rawConnect(record.getPath());
    ASSERT_TRUE(rawWriteAll(client.fd, rawHeader('A', 3, 1)) && rawWriteAll(client.fd, std::string("A")));
    ASSERT_TRUE(VeyrSim::sendDescriptors(client.fd, {passed.second.get()}));
    passed.second.reset();
    unsigned char header[4];
    ASSERT_TRUE(VeyrSim::readExactly(client.fd, header, 4));
    EXPECT_EQ(std::vector<unsigned char>(header, header + 4), rawHeader('A', 3, 25));
    std::string reply(25, '\0');
    ASSERT_TRUE(VeyrSim::readExactly(client.fd, &reply[0], reply.size()));
    // Little-endian fields after the op; the padding (bytes 5-8) is the exporter's own.
    std::string expected = makeReply('A', exporter.origFd(), kTextureMemorySize, 16, 16);
    expected.replace(5, 4, reply.substr(5, 4));
    EXPECT_EQ(reply, expected);
    RawFd memory(rawRecvFd(client.fd));
    EXPECT_GE(memory.fd, 0);
    // Our write end was the only other one: end of file once the exporter closed its copy.
    char byte;
    EXPECT_EQ(::read(passed.first.get(), &byte, 1), 0);
}

// Each way a reply can be wrong gives its own message, and the import keeps nothing; bytes
// after the 25th are ignored.
TEST_F(RenderTextureIdFailuresTest, BadRepliesAreRefused)
{
    fakePath() = dir_.path + "/fake";
    const int memory = makePatternMemory();
    FileDescriptor owner(memory);
    const struct stat file = fileIdentity(memory);
    struct Case {
        const char* name;
        std::string reply;
        bool withFd;
        std::string error;
    };
    const Case cases[] = {
        {"no descriptor", makeReply('A', 7, 4096, 16, 16), false, "Expected fd when importing texture: 25"},
        {"too short", makeReply('A', 7, 4096, 16, 16, 24), true, "Message for texture sharing op too short"},
        {"empty", std::string(), true, "Message for texture sharing op too short"},
        {"another code", makeReply('B', 7, 4096, 16, 16), true, "Unknown code for TextureSharingOp: 66"},
        {"zero memory size", makeReply('A', 7, 0, 16, 16), true, "Invalid shared texture: size 16x16, deviceMemorySize 0"},
        {"zero width", makeReply('A', 7, 4096, 0, 16), true, "Invalid shared texture: size 0x16, deviceMemorySize 4096"},
        {"negative height", makeReply('A', 7, 4096, 16, -16), true,
         "Invalid shared texture: size 16x-16, deviceMemorySize 4096"},
        {"longer than needed", makeReply('A', 7, 4096, 20, 10, 40), true, ""},
    };
    std::atomic<const Case*> current{nullptr};
    auto fake = RemoteResponder::make(*alm_, {[] { return fakePath(); }, [](const std::string&) {}});
    ASSERT_TRUE(fake.hasValue());
    fake->setCallback([&](MemBuf<unsigned char const>, FileDescriptor) {
        RemoteResponse response;
        const Case* now = current;
        response.payload = now->reply;
        response.passFd = now->withFd ? memory : -1;
        return response;
    });
    const RenderTextureIdSharedMem record = makeRecord('R', 'T', 5, fakePath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        if (!c.error.empty()) {
            EXPECT_EQ(thrownText([&] { RenderTextureId id(*alm_, record); }), c.error);
            EXPECT_TRUE(eventually([&] { return descriptorsOf(file) == 1; })) << "the refused descriptor is closed";
            continue;
        }
        RenderTextureId id(*alm_, record);
        EXPECT_EQ(id.origFd(), 7);
        EXPECT_EQ(id.getDeviceMemorySize(), 4096u);
        EXPECT_EQ(id.getSize(), glm::ivec2(20, 10));
        EXPECT_EQ(id.getInd(), 5);
        EXPECT_EQ(descriptorsOf(file), 2);
    }
}

// A block device of this system's /dev, opened by path only (which needs no access to the
// device), or -1.
int openBlockDevice()
{
    DIR* dev = ::opendir("/dev");
    if (!dev)
        return -1;
    int fd = -1;
    while (dirent* entry = ::readdir(dev)) {
        const std::string path = std::string("/dev/") + entry->d_name;
        struct stat info{};
        if (::lstat(path.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
            fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
            if (fd >= 0)
                break;
        }
    }
    ::closedir(dev);
    return fd;
}

// Pins an import that took any kind of descriptor: a pipe sent with a valid reply was handed to
// the backends, whose import of it blocked the render thread until the exporter wrote into it.
// Every kind that cannot be texture memory is refused with its own message and closed.
TEST_F(RenderTextureIdFailuresTest, DescriptorsThatCannotBeTextureMemoryAreRefused)
{
    fakePath() = dir_.path + "/fake";
    auto pipeEnds = Veyr::pipe();
    const std::string fifoPath = dir_.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);
    FileDescriptor fifo(::open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    FileDescriptor socketEnd(pair[0]), otherEnd(pair[1]);
    FileDescriptor directory(::open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FileDescriptor charDevice(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    FileDescriptor terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    FileDescriptor blockDevice(openBlockDevice());
    ASSERT_TRUE(blockDevice.valid()) << "no block device in /dev to serve";
    FileDescriptor memory(makePatternMemory());

    struct Case {
        const char* name;
        int fd;
        std::string error; // empty: accepted
    };
    const Case cases[] = {
        {"pipe", pipeEnds.first.get(), "Invalid shared texture descriptor: a pipe or FIFO"},
        {"FIFO", fifo.get(), "Invalid shared texture descriptor: a pipe or FIFO"},
        {"socket", socketEnd.get(), "Invalid shared texture descriptor: a socket"},
        {"directory", directory.get(), "Invalid shared texture descriptor: a directory"},
        {"character device", charDevice.get(), "Invalid shared texture descriptor: a character device"},
        {"pseudo-terminal", terminal.get(), "Invalid shared texture descriptor: a character device"},
        {"block device", blockDevice.get(), "Invalid shared texture descriptor: a block device"},
        {"memory file", memory.get(), ""},
    };
    std::atomic<int> served{-1};
    auto fake = exporterPassing(*alm_, [] { return fakePath(); }, served);
    ASSERT_TRUE(fake.hasValue());
    const RenderTextureIdSharedMem record = makeRecord('R', 'T', 2, fakePath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.fd, 0);
        served = c.fd;
        const struct stat file = fileIdentity(c.fd);
        const int before = descriptorsOf(file);
        if (c.error.empty()) {
            RenderTextureId id(*alm_, record);
            EXPECT_TRUE(id.isValid());
            EXPECT_EQ(id.getSize(), glm::ivec2(16, 16));
            EXPECT_EQ(descriptorsOf(file), before + 1);
            continue;
        }
        EXPECT_EQ(thrownText([&] { RenderTextureId id(*alm_, record); }), c.error);
        EXPECT_TRUE(eventually([&] { return descriptorsOf(file) == before; })) << "the refused descriptor is closed";
    }
}

// A GPU driver's own device file is texture memory its driver checks: the NVIDIA driver exports
// memory as a descriptor of its control file, which every import used to refuse as "a character
// device". Any other device stays refused, judged by the majors the devices text gives its
// drivers; a listing that cannot be read names no driver.
TEST(TextureDescriptorKindTest, OnlyAGpuDriversCharacterDevicesJoinTheAcceptedKinds)
{
    const std::string devices = "Character devices:\n"
                                "  1 mem\n"
                                "  4 tty\n"
                                "  5 /dev/ptmx\n"
                                "136 pts\n"
                                "195 nvidia\n"
                                "226 drm\n"
                                "237 nvidia-caps\n"
                                "508 nvidia-uvm\n"
                                "509 nvidia-nvswitch\n"
                                "\n"
                                "Block devices:\n"
                                "  8 sd\n"
                                "259 blkext\n";
    const std::string olderNvidia = "Character devices:\n  1 mem\n195 nvidia-frontend\n\nBlock devices:\n  8 sd\n";
    const std::string withoutNvidia = "Character devices:\n  1 mem\n226 drm\n\nBlock devices:\n  8 sd\n";
    struct Case {
        const char* name;
        mode_t kind;
        unsigned major, minor;
        const std::string& devices;
        const char* refused; // null: accepted
    };
    const std::string none;
    const Case cases[] = {
        {"/dev/nvidiactl", S_IFCHR, 195, 255, devices, nullptr},
        {"/dev/nvidia0", S_IFCHR, 195, 0, devices, nullptr},
        {"/dev/nvidiactl of an older driver", S_IFCHR, 195, 255, olderNvidia, nullptr},
        {"/dev/dri/card0", S_IFCHR, 226, 0, devices, nullptr},
        {"/dev/dri/renderD128", S_IFCHR, 226, 128, devices, nullptr},
        {"/dev/null", S_IFCHR, 1, 3, devices, "a character device"},
        {"/dev/zero", S_IFCHR, 1, 5, devices, "a character device"},
        {"/dev/ptmx", S_IFCHR, 5, 2, devices, "a character device"},
        {"a pseudo-terminal", S_IFCHR, 136, 3, devices, "a character device"},
        {"/dev/tty1", S_IFCHR, 4, 1, devices, "a character device"},
        {"NVIDIA's unified memory file", S_IFCHR, 508, 0, devices, "a character device"},
        {"NVIDIA's capability file", S_IFCHR, 237, 1, devices, "a character device"},
        {"NVIDIA's switch file", S_IFCHR, 509, 0, devices, "a character device"},
        {"a major listed for block devices only", S_IFCHR, 259, 0, devices, "a character device"},
        {"a major listed nowhere", S_IFCHR, 511, 0, devices, "a character device"},
        {"DRM's major, the listing unreadable", S_IFCHR, 226, 0, none, "a character device"},
        {"NVIDIA's major on a system without it", S_IFCHR, 195, 255, withoutNvidia, "a character device"},
        {"a block device with DRM's major", S_IFBLK, 226, 0, devices, "a block device"},
        {"a pipe", S_IFIFO, 0, 0, devices, "a pipe or FIFO"},
        {"a socket", S_IFSOCK, 0, 0, devices, "a socket"},
        {"a directory", S_IFDIR, 0, 0, devices, "a directory"},
        {"a memory file", S_IFREG, 0, 0, devices, nullptr},
        {"an anonymous inode", 0, 0, 0, devices, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* refused =
            Details::refusedTextureDescriptorKind(c.kind | 0600, makedev(c.major, c.minor), c.devices);
        EXPECT_STREQ(refused, c.refused);
    }
}

// Pins an import of a memory file shorter than the memory the reply claims, which the backends
// mapped at the claimed size and faulted past the file's end. A descriptor whose size cannot be
// read is refused as well; one byte more than the claim is enough.
TEST_F(RenderTextureIdFailuresTest, AMemoryFileShorterThanItsClaimIsRefused)
{
    fakePath() = dir_.path + "/fake";
    const std::string plainPath = dir_.path + "/plain";
    { std::ofstream(plainPath) << std::string(1 << 20, 'x'); }
    FileDescriptor pathOnly(::open(plainPath.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(pathOnly.valid());
    struct Case {
        const char* name;
        size_t fileBytes; // 0: the file opened by path only, whose size a seek cannot read
        uint64_t claimed;
        std::string error; // empty: accepted
    };
    const Case cases[] = {
        {"a page short", 4096, 8192, "Invalid shared texture: memory of 4096 bytes, deviceMemorySize 8192"},
        {"one byte short", 4096, 4097, "Invalid shared texture: memory of 4096 bytes, deviceMemorySize 4097"},
        {"as claimed", 4096, 4096, ""},
        {"longer than claimed", 4097, 4096, ""},
        {"size unreadable", 0, 4096, "Invalid shared texture descriptor: size unknown: Bad file descriptor"},
    };
    std::atomic<const Case*> current{nullptr};
    std::atomic<int> served{-1};
    auto fake = RemoteResponder::make(*alm_, {[] { return fakePath(); }, [](const std::string&) {}});
    ASSERT_TRUE(fake.hasValue());
    fake->setCallback([&](MemBuf<unsigned char const>, FileDescriptor) {
        RemoteResponse response;
        response.payload = makeReply('A', 7, current.load()->claimed, 16, 16);
        response.passFd = served;
        return response;
    });
    const RenderTextureIdSharedMem record = makeRecord('R', 'T', 4, fakePath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileDescriptor memory;
        if (c.fileBytes != 0) {
            memory = FileDescriptor(makePatternMemory(c.fileBytes));
            ASSERT_TRUE(memory.valid());
        }
        const int fd = c.fileBytes != 0 ? memory.get() : pathOnly.get();
        const struct stat file = fileIdentity(fd);
        current = &c;
        served = fd;
        if (c.error.empty()) {
            RenderTextureId id(*alm_, record);
            EXPECT_EQ(id.getDeviceMemorySize(), c.claimed);
            EXPECT_EQ(descriptorsOf(file), 2);
            continue;
        }
        EXPECT_EQ(thrownText([&] { RenderTextureId id(*alm_, record); }), c.error);
        EXPECT_TRUE(eventually([&] { return descriptorsOf(file) == 1; })) << "the refused descriptor is closed";
    }
}

// With nobody serving the record's socket the import gives up after its 100 ms budget.
TEST_F(RenderTextureIdFailuresTest, AnImportFailsWhenTheExporterHasGone)
{
    LogCapture capture;
    RenderTextureIdSharedMem record;
    {
        RenderTextureId exporter = exportPattern(*alm_);
        record = exporter.toSharedMem();
    }
    const RenderTextureIdSharedMem records[] = {record, makeRecord('R', 'T', 9, dir_.path + "/never-bound")};
    for (const RenderTextureIdSharedMem& r : records) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(thrownText([&] { RenderTextureId id(*alm_, r); }), "Failed to import texture");
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, 90ms);
        EXPECT_LT(elapsed, 2000ms);
    }
}

// An exporter that accepts and reads the request but never answers used to hang the import
// for ever; it now fails within its bound like an unreachable one, and a reply that comes
// after it gave up leaves no descriptor behind.
TEST_F(RenderTextureIdFailuresTest, AnImportFromAPeerThatNeverAnswersEndsWithinItsBound)
{
    const std::string path = dir_.path + "/silent";
    RawFd listener = rawListen(path);
    ASSERT_GE(listener.fd, 0);
    const int memory = makePatternMemory();
    FileDescriptor owner(memory);
    const struct stat file = fileIdentity(memory);
    const RenderTextureIdSharedMem record = makeRecord('R', 'T', 4, path);
    for (const bool replyLate : {false, true}) {
        SCOPED_TRACE(replyLate ? "a reply after the import gave up" : "no reply at all");
        std::promise<std::string> thrown;
        std::future<std::string> outcome = thrown.get_future();
        const auto start = std::chrono::steady_clock::now();
        std::thread importer([&] { thrown.set_value(thrownText([&] { RenderTextureId id(*alm_, record); })); });

        // No assertion may leave while the importer runs. On a loaded machine the import may
        // give up before its request is even sent; it must still end within its bound.
        RawFd peer = rawAccept(listener.fd);
        unsigned char request[5] = {};
        const bool requested = peer.fd >= 0 && VeyrSim::readExactly(peer.fd, request, sizeof request);
        EXPECT_TRUE(!requested || request[4] == 'A');
        const bool returned = outcome.wait_for(5s) == std::future_status::ready;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!returned)
            peer.reset(); // ends the exchange of a hung import, so that its thread can be joined
        importer.join();
        EXPECT_TRUE(returned) << "the import waited for the reply without a limit";
        EXPECT_LT(elapsed, 3000ms);
        EXPECT_EQ(outcome.get(), "Failed to import texture");

        if (replyLate && requested && peer.fd >= 0) {
            // The importer may already have closed its end: a refused write is fine.
            const std::string reply = makeReply('A', 7, kTextureMemorySize, 16, 16);
            if (rawWriteAll(peer.fd, rawHeader('A', request[1], static_cast<unsigned>(reply.size()))) &&
                rawWriteAll(peer.fd, reply))
                VeyrSim::sendDescriptors(peer.fd, {memory});
        }
        EXPECT_TRUE(eventually([&] { return descriptorsOf(file) == 1; })) << "a late reply's descriptor was kept";
    }
}

// A plain path as the socket directory setting is the socket itself: one export binds it, a
// second is refused while the first lives, and nothing but a socket is ever removed there.
TEST_F(RenderTextureIdFailuresTest, APlainPathHoldsOneSocket)
{
    const std::string path = dir_.path + "/texture";
    const std::string regular = dir_.path + "/notes";
    std::ofstream(regular) << "keep me";
    {
        PortsDirSetting setting(path);
        auto first = std::make_unique<RenderTextureId>(exportPattern(*alm_));
        EXPECT_EQ(first->toSharedMem().getPath(), path);
        EXPECT_EQ(thrownText([&] { exportPattern(*alm_); }), "RenderTextureId: could not spawn remote responder");
        RenderTextureId imported(*alm_, first->toSharedMem());
        EXPECT_TRUE(imported.isValid());

        // Something replaced the socket file: the exporter's end leaves it be.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        std::ofstream(path) << "not a socket";
        first.reset();
        EXPECT_EQ(readFile(path), "not a socket");
    }
    {
        // A regular file at the configured path is refused, not replaced.
        PortsDirSetting setting(regular);
        EXPECT_EQ(thrownText([&] { exportPattern(*alm_); }), "Path already exists and is not a socket: " + regular);
        EXPECT_EQ(readFile(regular), "keep me");
    }
    {
        // Too long for a socket address: refused as it was when XDG_RUNTIME_DIR offers no place,
        // else the socket goes there.
        // (The runtime folder offers none while others may write to it.)
        const std::string tooLong = "/" + std::string(108, 's');
        PortsDirSetting setting(tooLong);
        const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0) << runtime;
        EXPECT_EQ(thrownText([&] { exportPattern(*alm_); }), "Domain docket name too long: " + tooLong);

        ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0) << runtime;
        RenderTextureId exported = exportPattern(*alm_);
        const std::string socket = exported.toSharedMem().getPath();
        EXPECT_EQ(socket.rfind(runtime + "/veyr/RenderTextures/", 0), 0u) << socket;
        RenderTextureId imported(*alm_, exported.toSharedMem());
        EXPECT_EQ(imported.getSize(), glm::ivec2(16, 16));
    }
}

} // namespace
