// The far end of the IPC tests: the simulated service's raw framing and sockets, none of the
// library's framing code, so that a framing fault cannot hide on both sides of a test.
#pragma once

#include "common/Log.h"
#include "SimFraming.h"
#include "support/OpenDescriptors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VeyrTest {

// Owns one descriptor (tests only).
struct RawFd {
    int fd = -1;
    RawFd() = default;
    explicit RawFd(int f) : fd(f) {}
    RawFd(RawFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    RawFd& operator=(RawFd&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~RawFd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

inline std::pair<RawFd, RawFd> rawSocketPair()
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {RawFd(fds[0]), RawFd(fds[1])};
}

// Counts descriptors around a test. The log and the configuration store open their files and
// sockets on first use, partly on threads of their own, so the baseline is taken once the
// count has settled, and the final count may take a moment to come back to it.
class FdLeakCheck {
public:
    FdLeakCheck()
    {
        Veyr::Log(Veyr::LogLevel::Debug) << "descriptor count baseline";
        before_ = settledCount();
    }
    size_t before() const { return before_; }
    void expectNoLeak() const
    {
        size_t now = openIpcDescriptors();
        for (int i = 0; i < 100 && now != before_; ++i) {
            ::usleep(20000);
            now = openIpcDescriptors();
        }
        EXPECT_EQ(now, before_) << "descriptors leaked";
    }

private:
    static size_t settledCount()
    {
        size_t last = openIpcDescriptors();
        for (int i = 0; i < 50; ++i) {
            ::usleep(20000);
            size_t now = openIpcDescriptors();
            if (now == last)
                return now;
            last = now;
        }
        return last;
    }
    size_t before_ = 0;
};

// Entries of /dev/shm whose names start with the prefix.
inline int countShmEntries(const std::string& prefix)
{
    int count = 0;
    DIR* dir = ::opendir("/dev/shm");
    if (!dir)
        return 0;
    while (dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name).rfind(prefix, 0) == 0)
            ++count;
    ::closedir(dir);
    return count;
}

inline std::vector<unsigned char> rawHeader(char kind, unsigned tag, unsigned length)
{
    const std::string header = VeyrSim::makeHeader(static_cast<uint8_t>(kind), static_cast<uint8_t>(tag), length);
    return {header.begin(), header.end()};
}

inline bool rawWriteAll(int fd, const std::vector<unsigned char>& bytes)
{
    return VeyrSim::writeAll(fd, bytes.data(), bytes.size());
}
inline bool rawWriteAll(int fd, const std::string& bytes) { return VeyrSim::writeAll(fd, bytes.data(), bytes.size()); }

// The first descriptor of one descriptor message (any others closed); -1 when none came with it.
inline int rawRecvFd(int socket)
{
    std::vector<Veyr::FileDescriptor> fds;
    if (!VeyrSim::receiveDescriptors(socket, fds) || fds.empty())
        return -1;
    return fds.front().release();
}

inline ino_t inodeOf(int fd)
{
    struct stat info{};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

// A listening socket bound at the path (which must not exist).
inline RawFd rawListen(const std::string& path)
{
    Veyr::FileDescriptor s = VeyrSim::listenUnix(path);
    EXPECT_TRUE(s.valid()) << std::strerror(errno);
    return RawFd(s.release());
}

inline RawFd rawConnect(const std::string& path) { return RawFd(VeyrSim::connectUnix(path).release()); }

// Accepts one client, waiting at most the time given.
inline RawFd rawAccept(int listener, int timeoutMs = 5000)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return RawFd();
    return RawFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// True when the socket becomes readable within the time.
inline bool readableWithin(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

// A fresh private directory for socket files, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        char pattern[] = "/tmp/veyr-ipc-XXXXXX";
        char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

} // namespace VeyrTest
