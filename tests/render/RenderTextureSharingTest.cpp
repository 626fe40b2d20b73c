// Render-texture sharing between two real processes: this binary started again as the
// exporter, the record read from a shared-memory block, the memory imported over the
// exporter's socket; and a client of another user, who gets nothing.
// ctest-labels: threads
#include "render/RenderTextureId.h"

#include "ServerClientCommon/RawPeer.h"
#include "ServerClientCommon/SharedMemory.h"
#include "common/AppLifecycleManager.h"
#include "common/Log.h"
#include "support/ChildProcess.h"
#include "render/RenderTextureTestSupport.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <grp.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>

using namespace Veyr;
using namespace VeyrTest;

namespace {

constexpr uid_t kNobody = 65534;
// A layer block holds one record at the start of each eye-and-buffer slot.
constexpr size_t kSlotSize = 256;
constexpr size_t kLayerBlockSize = 4 * kSlotSize;

const char* errnoName(int error)
{
    switch (error) {
    case EACCES:
        return "EACCES";
    case ENOENT:
        return "ENOENT";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    default:
        return "other";
    }
}

// One request to the socket, as an importer sends it, and what came back: "unreachable
// <errno>", "nothing" (closed without a byte or a descriptor), or what did arrive.
std::string tryToImport(const std::string& path)
{
    RawFd client(VeyrSim::connectUnix(path).release());
    if (client.fd < 0)
        return std::string("unreachable ") + errnoName(errno);
    // The responder may close the connection before or after this arrives.
    rawWriteAll(client.fd, rawHeader('F', 1, 1));
    rawWriteAll(client.fd, std::string("A"));
    if (!readableWithin(client.fd, 10000))
        return "silent";
    char bytes[64];
    iovec iov{bytes, sizeof bytes};
    alignas(cmsghdr) char control[64];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(client.fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == ECONNRESET)
        return "nothing";
    std::string what = n == 0 ? "nothing" : "reply of " + std::to_string(n) + " bytes";
    if (CMSG_FIRSTHDR(&message))
        what += " with control data";
    return what;
}

class RenderTextureSharingTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        alm_.reset();
        fds_.expectNoLeak();
    }

    FdLeakCheck fds_;
    std::unique_ptr<AppLifecycleManager> alm_ = std::make_unique<AppLifecycleManager>(false);
};

// The exporter: fills a memfd with the pattern, exports it (under the fresh home directory the
// test entry point gives every process), writes the record into a layer block and answers
// "<block name> <descriptor number>"; then peeks, pokes, moves and destroys on command.
VEYR_CHILD_MAIN(RenderTextureExporter)
{
    AppLifecycleManager alm(false);
    FdLeakCheck baseline;
    {
        const int memory = makePatternMemory();
        Mapping view(memory, kTextureMemorySize);
        auto id = std::make_unique<RenderTextureId>(alm, FileDescriptor(memory), kTextureMemorySize, glm::ivec2(128, 128));
        auto block = std::make_unique<SharedMemory>(kLayerBlockSize);
        const RenderTextureIdSharedMem record = id->toSharedMem();
        std::memcpy(block->dataPtr(), &record, sizeof record);
        answerParent(block->address() + " " + std::to_string(id->origFd()));

        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command;
            size_t at = 0;
            unsigned value = 0;
            words >> command >> at >> value;
            if (command == "peek") {
                answerParent(std::to_string(view.bytes()[at]));
            } else if (command == "poke") {
                view.bytes()[at] = static_cast<uint8_t>(value);
                answerParent("ok");
            } else if (command == "move") {
                id = std::make_unique<RenderTextureId>(std::move(*id));
                answerParent("ok");
            } else if (command == "destroy") {
                id.reset();
                block.reset();
                // Client threads still finishing a reply close their sockets a moment later.
                eventually([&] { return VeyrTest::openIpcDescriptors() == baseline.before(); });
                answerParent("descriptors " + std::to_string(VeyrTest::openIpcDescriptors()) + " of " + std::to_string(baseline.before()));
            }
        }
    }
}

// A client of uid 65534 tries each socket of VEYR_TEST_SOCKETS (separated by ':') and answers
// with what it got.
VEYR_CHILD_MAIN(RenderTextureForeignClient)
{
    // The entry point removes this process's home directory at exit: it must stay ours to remove.
    if (const char* home = std::getenv("HOME")) {
        [[maybe_unused]] int ignored = ::chown(home, kNobody, kNobody);
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        answerParent("cannot become uid 65534");
        return;
    }
    std::istringstream sockets(std::getenv("VEYR_TEST_SOCKETS") ? std::getenv("VEYR_TEST_SOCKETS") : "");
    std::string path;
    while (std::getline(sockets, path, ':'))
        answerParent(tryToImport(path));
}

// The importer maps the exporter's memory and sees its pattern; writes through either mapping
// are seen by the other; the id keeps its data after leak; a moved exporter still serves; the
// exporter's destruction removes its socket, closes its descriptors and its block, and leaves
// the imported memory alone.
TEST_F(RenderTextureSharingTest, AnotherProcessImportsTheMemory)
{
    ChildProcess exporter("RenderTextureExporter");
    const pid_t exporterPid = exporter.pid();
    std::istringstream first(exporter.answer());
    std::string blockName;
    int exporterFd = -1;
    first >> blockName >> exporterFd;
    ASSERT_FALSE(blockName.empty()) << "no answer from the exporter";

    RenderTextureIdSharedMem record;
    {
        ConstSharedMemory block(blockName, kLayerBlockSize);
        std::memcpy(&record, block.dataPtr(), sizeof record);
    }
    ASSERT_TRUE(record.isSet());
    EXPECT_EQ(record.index, 2);
    const std::string socket = record.getPath();
    EXPECT_TRUE(fileExists(socket));
    {
        RenderTextureId imported(*alm_, record);
        ASSERT_TRUE(imported.isValid());
        EXPECT_EQ(imported.getSize(), glm::ivec2(128, 128));
        EXPECT_EQ(imported.getDeviceMemorySize(), kTextureMemorySize);
        EXPECT_EQ(imported.origFd(), exporterFd);
        ASSERT_NE(imported.transFd(), -1);
        EXPECT_EQ(imported.getInd(), 2);
        EXPECT_TRUE(imported.isSame(record));
        {
            Mapping view(imported.transFd(), kTextureMemorySize);
            ASSERT_TRUE(view.valid());
            EXPECT_EQ(view.patternMismatches(), 0u);
            view.bytes()[1000] = 0xA5;
            exporter.send("peek 1000");
            EXPECT_EQ(exporter.answer(), "165");
            exporter.send("poke 2000 90");
            EXPECT_EQ(exporter.answer(), "ok");
            EXPECT_EQ(view.bytes()[2000], 90);
        }

        const int trans = imported.transFd();
        FileDescriptor leaked = imported.leak();
        EXPECT_EQ(leaked.get(), trans);
        EXPECT_TRUE(imported.isValid());
        EXPECT_EQ(logged(imported), "RenderTextureId(2, owningFd=-1, origFd=" + std::to_string(exporterFd) +
                                        ", transFd=" + std::to_string(trans) +
                                        ", deviceMemorySize=65536, size=128x128, path=" + socket + ")");

        exporter.send("move");
        EXPECT_EQ(exporter.answer(), "ok");
        RenderTextureId second(*alm_, record);
        ASSERT_TRUE(second.isValid());
        EXPECT_EQ(second.origFd(), exporterFd);

        exporter.send("destroy");
        const std::string counted = exporter.answer();
        std::istringstream words(counted);
        std::string label, of;
        int now = -1, before = -2;
        words >> label >> now >> of >> before;
        EXPECT_EQ(now, before) << counted;
        EXPECT_FALSE(fileExists(socket));
        EXPECT_EQ(countShmEntries("veyr_" + std::to_string(exporterPid) + "_"), 0);

        Mapping after(leaked.get(), kTextureMemorySize);
        ASSERT_TRUE(after.valid());
        EXPECT_EQ(after.bytes()[1000], 0xA5);
        EXPECT_EQ(after.bytes()[2000], 90);
        EXPECT_EQ(after.patternMismatches(), 2u);
    }
    EXPECT_EQ(exporter.wait(), 0);
}

// Whatever the socket file's permissions, the exporter serves no other user than its own and
// root: that client's connection is closed unread, with an error line, no reply and no
// descriptor. With the default directory the other user does not even reach the socket.
TEST_F(RenderTextureSharingTest, AClientOfAnotherUserGetsNothing)
{
    // The only skip of the render tests, for a developer's run as a normal user. CI runs as
    // root and sets VEYR_CI, under which a missing root fails the test instead.
    if (::geteuid() != 0) {
        if (std::getenv("VEYR_CI"))
            FAIL() << "a client of another uid needs root to start it, and CI runs as root";
        GTEST_SKIP() << "a client of another uid needs root to start it (CI runs the tests as root)";
    }
    LogCapture capture;
    RenderTextureId hidden(*alm_, FileDescriptor(makePatternMemory()), kTextureMemorySize, glm::ivec2(8, 8));
    const std::string hiddenPath = hidden.toSharedMem().getPath();

    TempDir open;
    ASSERT_EQ(::chmod(open.path.c_str(), 0755), 0);
    const std::string exposedPath = open.path + "/texture";
    RenderTextureId exposed;
    {
        PortsDirSetting setting(exposedPath);
        exposed = RenderTextureId(*alm_, FileDescriptor(makePatternMemory()), kTextureMemorySize, glm::ivec2(8, 8));
    }
    ASSERT_EQ(::chmod(exposedPath.c_str(), 0777), 0);

    pid_t clientPid = 0;
    {
        ChildProcess client("RenderTextureForeignClient", {"VEYR_TEST_SOCKETS=" + hiddenPath + ":" + exposedPath});
        clientPid = client.pid();
        EXPECT_EQ(client.answer(), "unreachable EACCES");
        EXPECT_EQ(client.answer(), "nothing");
        EXPECT_EQ(client.wait(), 0);
    }
    EXPECT_TRUE(eventually([&] {
        return capture.contains(LogLevel::Error, "RemoteResponder refused a client of uid 65534, pid " +
                                                     std::to_string(clientPid));
    }));

    // Our own user is served as before.
    RenderTextureId own(*alm_, exposed.toSharedMem());
    EXPECT_TRUE(own.isValid());
}

} // namespace
