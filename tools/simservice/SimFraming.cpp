// Blocking transfers on Unix-domain stream sockets, for the simulated service and the other raw
// peers of the library.
#include "SimFraming.h"

#include "common/RetryOnEintr.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace VeyrSim {

using Veyr::FileDescriptor;
using Veyr::retryOnEintr;

namespace {

// More than any peer passes with one byte: descriptors beyond the room would be closed by the
// kernel unseen.
constexpr size_t maxDescriptors = 16;

// A new stream socket and the address of the path for it; invalid (errno set) when the path is
// empty or does not fit an address.
FileDescriptor socketFor(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero too: on Linux, where sun_path holds 108 bytes,
    // 107 characters fit and 108 give ENAMETOOLONG. An empty path is refused because a leading
    // zero byte there means an abstract name, not a file.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = path.empty() ? EINVAL : ENAMETOOLONG;
        return FileDescriptor();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// The failed socket is closed with errno as the failing call left it.
FileDescriptor failed(FileDescriptor& socket)
{
    const int error = errno;
    socket.reset();
    errno = error;
    return FileDescriptor();
}

} // namespace

bool readExactly(int fd, void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = retryOnEintr([&] { return ::recv(fd, p, size, 0); });
        if (n <= 0) {
            // End of stream is no error to recv and leaves errno alone; EPIPE lets readFrame tell
            // Closed from Failed.
            if (n == 0)
                errno = EPIPE;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = retryOnEintr([&] { return ::send(fd, p, size, MSG_NOSIGNAL); });
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ReadResult readFrame(int fd, Frame& frame)
{
    unsigned char header[4];
    if (!readExactly(fd, header, sizeof header))
        return errno == EPIPE ? ReadResult::Closed : ReadResult::Failed;
    frame.kind = header[0];
    frame.tag = header[1];
    // Checked before the length is used, so whatever follows the header of an unknown kind stays
    // unread on the stream; kind and tag are already filled in for the caller.
    if (frame.kind != kindPlain && frame.kind != kindWithFd)
        return ReadResult::BadKind;
    // The two bytes 0x01 0x2C make 256 + 44 = 300; the largest payload is 65535 bytes, which also
    // bounds the resize.
    const size_t length = (static_cast<size_t>(header[2]) << 8) | header[3];
    frame.payload.resize(length);
    if (length > 0 && !readExactly(fd, frame.payload.data(), length))
        return errno == EPIPE ? ReadResult::Closed : ReadResult::Failed;
    if (frame.kind == kindWithFd) {
        // The descriptor's carrier byte follows the payload and must be consumed, or the next
        // readFrame would take it for a kind. `dropped` closes what came when it leaves scope, and
        // the frame counts as Ok even if this receive fails.
        std::vector<FileDescriptor> dropped;
        (void)receiveDescriptors(fd, dropped);
    }
    return ReadResult::Ok;
}

std::string makeHeader(uint8_t kind, uint8_t tag, size_t length)
{
    std::string h(4, '\0');
    h[0] = static_cast<char>(kind);
    h[1] = static_cast<char>(tag);
    // A longer length wraps: 70000 is 0x11170, so 0x11 and 0x70 go out, which reads back as 4464.
    h[2] = static_cast<char>((length >> 8) & 0xFF);
    h[3] = static_cast<char>(length & 0xFF);
    return h;
}

bool sendDescriptors(int socket, const std::vector<int>& fds, char byte)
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
        // cmsg_len leaves out the trailing padding that CMSG_SPACE counts: three descriptors on
        // 64-bit Linux give 16 + 12 = 28 here and 32 for msg_controllen. Since receiveDescriptors
        // derives its count from cmsg_len, 32 here would add a bogus fourth.
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return retryOnEintr([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); }) == 1;
}

bool receiveDescriptors(int socket, std::vector<FileDescriptor>& fds)
{
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxDescriptors)];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The flag marks the descriptors close-on-exec as they arrive, leaving no gap in which another
    // thread could start a program that inherits them.
    const ssize_t n = retryOnEintr([&] { return ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC); });
    if (n <= 0)
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            fds.emplace_back(passed);
        }
    }
    return true;
}

FileDescriptor listenUnix(const std::string& path, int backlog)
{
    sockaddr_un address;
    FileDescriptor s = socketFor(path, address);
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(s.get(), backlog) != 0)
        return failed(s);
    return s;
}

FileDescriptor connectUnix(const std::string& path)
{
    sockaddr_un address;
    FileDescriptor s = socketFor(path, address);
    if (!s || ::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return failed(s);
    return s;
}

FileDescriptor listenReplacingStale(const std::string& path)
{
    // Needed before the probe below: connectUnix also fails for a path that does not fit, and that
    // failure would pass for a stale socket and lead to the unlink.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
        throw std::runtime_error("socket path empty or too long: " + path);
    struct stat st{};
    // lstat looks at the link itself, so a symbolic link is refused as well, even one leading to a
    // socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error("not a socket, left alone: " + path);
        if (connectUnix(path))
            throw std::runtime_error("a service already listens at " + path);
        ::unlink(path.c_str());
    }
    FileDescriptor listening = listenUnix(path);
    if (!listening)
        throw std::runtime_error("listen at " + path + ": " + std::strerror(errno));
    return listening;
}

} // namespace VeyrSim
