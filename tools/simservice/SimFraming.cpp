// Blocking transfers on a Unix-domain stream socket for the simulated service.
#include "SimFraming.h"

#include "common/RetryOnEintr.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace VeyrSim {

bool readExactly(int fd, void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = Veyr::retryOnEintr([&] { return ::recv(fd, p, size, 0); });
        if (n <= 0) {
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
        ssize_t n = Veyr::retryOnEintr([&] { return ::send(fd, p, size, MSG_NOSIGNAL); });
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Receives the one-byte descriptor message and closes what it carried.
void receiveAndDropDescriptor(int fd)
{
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = Veyr::retryOnEintr([&] { return ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC); });
    if (n <= 0)
        return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                ::close(passed);
            }
        }
    }
}

} // namespace

ReadResult readFrame(int fd, Frame& frame)
{
    unsigned char header[4];
    if (!readExactly(fd, header, sizeof header))
        return errno == EPIPE ? ReadResult::Closed : ReadResult::Failed;
    frame.kind = header[0];
    frame.tag = header[1];
    if (frame.kind != kindPlain && frame.kind != kindWithFd)
        return ReadResult::BadKind;
    const size_t length = (static_cast<size_t>(header[2]) << 8) | header[3];
    frame.payload.resize(length);
    if (length > 0 && !readExactly(fd, frame.payload.data(), length))
        return errno == EPIPE ? ReadResult::Closed : ReadResult::Failed;
    if (frame.kind == kindWithFd)
        receiveAndDropDescriptor(fd);
    return ReadResult::Ok;
}

std::string makeHeader(uint8_t kind, uint8_t tag, size_t length)
{
    std::string h(4, '\0');
    h[0] = static_cast<char>(kind);
    h[1] = static_cast<char>(tag);
    h[2] = static_cast<char>((length >> 8) & 0xFF);
    h[3] = static_cast<char>(length & 0xFF);
    return h;
}

} // namespace VeyrSim
