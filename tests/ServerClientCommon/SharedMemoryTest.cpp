// Shared-memory regions on real POSIX shared memory, shared with a forked process.
#include "ServerClientCommon/SharedMemory.h"

#include "ServerClientCommon/RawPeer.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <regex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Veyr;
using namespace VeyrTest;

namespace {

// Every test must leave /dev/shm and the descriptor table as it found them.
class SharedMemoryTest : public ::testing::Test {
protected:
    // Names of this process share "veyr_<process number>_"; other test processes may run
    // alongside.
    void SetUp() override
    {
        std::string name = SharedMemory(1).address();
        prefix_ = name.substr(0, name.rfind('_') + 1);
        regions_ = countShmEntries(prefix_);
    }
    void TearDown() override
    {
        fds_.expectNoLeak();
        EXPECT_EQ(countShmEntries(prefix_), regions_);
    }

private:
    FdLeakCheck fds_;
    std::string prefix_;
    int regions_ = 0;
};

TEST_F(SharedMemoryTest, CreatedRegionIsSharedWithAnotherProcessUntilDestroyed)
{
    std::string name;
    {
        SharedMemory region(4096);
        name = region.address();
        EXPECT_TRUE(std::regex_match(name, std::regex("veyr_[0-9]+_[0-9]+"))) << name;
        EXPECT_LE(name.size(), 26u);
        EXPECT_EQ(region.byteSize(), 4096u);
        auto bytes = region.memBuf();
        for (uint64_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], 0) << "not zero-filled at " << i;
        std::strcpy(static_cast<char*>(region.dataPtr()), "hello from the creator");

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 1;
            try {
                ConstSharedMemory view(name, 4096);
                if (std::strcmp(static_cast<const char*>(view.dataPtr()), "hello from the creator") == 0) {
                    ConstSharedMemory writable(name, 4096, false);
                    std::strcpy(static_cast<char*>(const_cast<void*>(writable.dataPtr())) + 100, "child");
                    status = 0;
                }
            } catch (...) {
                status = 2;
            }
            ::_exit(status);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_STREQ(static_cast<const char*>(region.dataPtr()) + 100, "child");
    }
    std::string error = thrownText([&] { ConstSharedMemory gone(name, 4096); });
    EXPECT_EQ(error, "shm_open 2 No such file or directory");
}

TEST_F(SharedMemoryTest, NamesShareTheProcessNumber)
{
    SharedMemory a(64);
    SharedMemory b(64);
    std::smatch ma, mb;
    std::regex form("veyr_([0-9]+)_([0-9]+)");
    std::string na = a.address(), nb = b.address();
    ASSERT_TRUE(std::regex_match(na, ma, form));
    ASSERT_TRUE(std::regex_match(nb, mb, form));
    EXPECT_EQ(ma[1], mb[1]);
    EXPECT_NE(ma[2], mb[2]);
}

TEST_F(SharedMemoryTest, CastCheckAcceptsLargerRegionsOnly)
{
    SharedMemory region(512);
    ConstSharedMemory view(region.address(), 512);
    EXPECT_NO_THROW(view.castCheck(184, view.byteSize()));
    EXPECT_NO_THROW(view.castCheck(512, 512));
    EXPECT_EQ(thrownText([&] { view.castCheck(184, 100); }),
              "Shared memory size mismatch for " + region.address() + ": 184, 100");
}

// A region smaller than the caller asks for used to be mapped anyway, and reading past its
// end raised SIGBUS; it is refused when opened now.
TEST_F(SharedMemoryTest, OpeningASmallerRegionIsAnErrorNotABusFault)
{
    SharedMemory region(100);
    EXPECT_EQ(thrownText([&] { ConstSharedMemory view(region.address(), 8192); }),
              "Shared memory size mismatch for " + region.address() + ": 8192, 100");
    EXPECT_EQ(thrownText([&] { ConstSharedMemory view(region.address(), 101, false); }),
              "Shared memory size mismatch for " + region.address() + ": 101, 100");
    ConstSharedMemory smaller(region.address(), 64);
    EXPECT_EQ(smaller.byteSize(), 64u);
}

TEST_F(SharedMemoryTest, MissingRegionAndLogLines)
{
    EXPECT_EQ(thrownText([] { ConstSharedMemory missing("/veyr_test_no_such_region", 16); }),
              "shm_open 2 No such file or directory");

    LogCapture capture;
    std::string name;
    {
        SharedMemory region(32);
        name = region.address();
        {
            ConstSharedMemory view(name, 32);
        }
        EXPECT_TRUE(capture.contains(LogLevel::Debug, "Opened shared memory at: " + name + " 32"));
        EXPECT_TRUE(capture.contains(LogLevel::Debug, "Closing shared memory at: " + name));
        // The reader's destruction leaves the region in place.
        EXPECT_NO_THROW(ConstSharedMemory again(name, 32));
    }
    EXPECT_TRUE(capture.contains(LogLevel::Debug, "Created new shared memory at: " + name + " 32"));
    EXPECT_TRUE(capture.contains(LogLevel::Debug, "Unlinked shared memory at: " + name));
}

TEST_F(SharedMemoryTest, ReadOnlyViewCannotWrite)
{
    SharedMemory region(4096);
    ConstSharedMemory view(region.address(), 4096);
    // The mapping's protection is what keeps a reader from scribbling on the service's data.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGSEGV, SIG_DFL); // the plain fault, not a sanitizer's report of it
        *static_cast<volatile char*>(const_cast<void*>(view.dataPtr())) = 1;
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(static_cast<const char*>(view.dataPtr())[0], 0);
}

TEST_F(SharedMemoryTest, MoveAssignmentExchangesRegions)
{
    SharedMemory a(64);
    SharedMemory b(128);
    std::string nameA = a.address(), nameB = b.address();
    a = std::move(b);
    EXPECT_EQ(a.address(), nameB);
    EXPECT_EQ(a.byteSize(), 128u);
    EXPECT_EQ(b.address(), nameA);
    EXPECT_EQ(thrownText([] { ConstSharedMemory none{std::unique_ptr<SharedMemoryData>()}; }).rfind("null ptr", 0), 0u);
}

TEST_F(SharedMemoryTest, FailedMappingLeavesNothingBehind)
{
    // A zero-byte region cannot be mapped: the creation fails, and its name and descriptor go.
    std::string error = thrownText([] { SharedMemory empty(0); });
    EXPECT_EQ(error.rfind("Unable to map file ", 0), 0u) << error;
}

// A FIFO named as a region used to block the opener in shm_open until some writer came (the
// heartbeat did so holding its locks); anything but a regular file is refused at once now.
TEST_F(SharedMemoryTest, NonRegularObjectsAreRefusedWithoutBlocking)
{
    SharedMemory target(64);
    const std::string name = "veyr_test_odd_" + std::to_string(::getpid());
    const std::string path = "/dev/shm/" + name;
    const std::string refused = "Shared memory " + name + " is not a regular file";
    struct Case {
        const char* kind;
        std::function<int()> make;
        std::string readOnlyError;
        std::string readWriteError;
    };
    const Case cases[] = {
        {"fifo", [&] { return ::mkfifo(path.c_str(), 0600); }, refused, refused},
        // Read-write, shm_open itself refuses a directory.
        {"directory", [&] { return ::mkdir(path.c_str(), 0700); }, refused, "shm_open 22 Invalid argument"},
        {"link to a region", [&] { return ::symlink(("/dev/shm/" + target.address()).c_str(), path.c_str()); },
         "shm_open 40 Too many levels of symbolic links", "shm_open 40 Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ::remove(path.c_str());
        ASSERT_EQ(c.make(), 0) << std::strerror(errno);
        for (bool readOnly : {true, false}) {
            auto opening = std::async(std::launch::async,
                                      [&] { return thrownText([&] { ConstSharedMemory view(name, 16, readOnly); }); });
            if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "opening blocked";
                // A writer lets a blocked FIFO open return, so that the test ends.
                RawFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            }
            EXPECT_EQ(opening.get(), readOnly ? c.readOnlyError : c.readWriteError) << "read-only " << readOnly;
        }
        ::remove(path.c_str());
    }
}

} // namespace
