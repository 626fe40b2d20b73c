// The far end of the IPC tests, written with bare system calls and none of the library's
// framing code, so that a framing fault cannot hide on both sides of a test.
#pragma once

#include "common/Log.h"
#include "common/RetryOnEintr.h"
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
#include <sys/un.h>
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
    return {static_cast<unsigned char>(kind), static_cast<unsigned char>(tag), static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length & 0xFF)};
}

inline bool rawWriteAll(int fd, const void* data, size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = Veyr::retryOnEintr([&] { return ::send(fd, p, size, MSG_NOSIGNAL); });
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool rawWriteAll(int fd, const std::vector<unsigned char>& bytes) { return rawWriteAll(fd, bytes.data(), bytes.size()); }
inline bool rawWriteAll(int fd, const std::string& bytes) { return rawWriteAll(fd, bytes.data(), bytes.size()); }

// Reads exactly size bytes; false at end of stream or error.
inline bool rawReadAll(int fd, void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = Veyr::retryOnEintr([&] { return ::recv(fd, p, size, 0); });
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One data byte carrying the descriptors with SCM_RIGHTS (none: the byte alone).
inline bool rawSendFds(int socket, const std::vector<int>& fds, char byte = 'F')
{
    iovec iov{&byte, 1};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())), 0);
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

// Receives one descriptor message; -1 when none came with it.
inline int rawRecvFd(int socket)
{
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[64];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

inline ino_t inodeOf(int fd)
{
    struct stat info{};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

inline sockaddr_un unixAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A listening socket bound at the path (which must not exist).
inline RawFd rawListen(const std::string& path)
{
    RawFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = unixAddress(path);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(s.fd, 16), 0);
    return s;
}

inline RawFd rawConnect(const std::string& path)
{
    RawFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = unixAddress(path);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        s.reset();
    return s;
}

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
