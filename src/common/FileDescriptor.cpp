// Descriptor ownership and whole-buffer transfers.
#include "common/FileDescriptor.h"

#include "common/Log.h"
#include "common/RetryOnEintr.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Veyr {

namespace {

// Writes to sockets never raise SIGPIPE in the host application: a peer that went away is
// reported as EPIPE instead. Other descriptors fall back to write().
ssize_t writeSome(int fd, const void* data, size_t size)
{
    // On failure errno is left as the last call set it, and callers read it straight after, so
    // nothing may be added here that could change it.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = ::write(fd, data, size);
    return n;
}

} // namespace

void closeFileDescriptor(int fd)
{
    // A failed close is not tried again. Linux frees the number even when close() reports EINTR,
    // so a second call could close a descriptor another thread has just been given.
    if (::close(fd) != 0) {
        SysErr e = SysErr::getLastError();
        Log(LogLevel::Error) << "Error closing handle " << fd << ": " << e;
    }
}

int FileDescriptor::getFlags() const
{
    int flags = ::fcntl(fd_, F_GETFL);
    // F_GETFL reports status flags such as O_NONBLOCK. Close-on-exec is a descriptor flag and does
    // not show up here.
    if (flags == -1) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("Unable to get flags for socket ") << fd_ << ": " << e;
    }
    return flags;
}

void FileDescriptor::addFlags(int flags)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept
    // in the new value.
    int current = getFlags();
    if ((current | flags) == current)
        return;
    if (::fcntl(fd_, F_SETFL, current | flags) == -1) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("Unable to set flags for socket ") << fd_ << ": " << e;
    }
}

// With several bits asked for, one that is set is enough for true.
bool FileDescriptor::hasFlags(int flags) const { return (getFlags() & flags) != 0; }

// Success means the whole buffer was filled. After an error the number of bytes already stored is
// not reported, so the contents cannot be used in part. An empty buffer succeeds without a system
// call.
SysErr FileDescriptor::blockingRead(MemBuf<void> buffer) const
{
    auto* next = static_cast<unsigned char*>(buffer.data());
    uint64_t remaining = buffer.size();
    while (remaining > 0) {
        ssize_t n = retryOnEintr([&] { return ::read(fd_, next, remaining); });
        if (n < 0)
            return SysErr::getLastError();
        // remaining is above zero here, so a count of 0 can only mean end of input, which is
        // reported as EPIPE.
        if (n == 0)
            return SysErr::fromErrno(EPIPE);
        // A count above remaining would make the unsigned subtraction below wrap, and the loop
        // would run past the buffer.
        Details::checkBounds(static_cast<uint64_t>(n), remaining, true);
        next += n;
        remaining -= static_cast<uint64_t>(n);
    }
    return SysErr();
}

// The count is valid alongside an error too. With a 10-byte buffer and 4 bytes waiting, the first
// read stores 4 and the second fails, giving {4, EAGAIN}. Only a full buffer comes back without an
// error.
SysVal<uint64_t> FileDescriptor::nonblockingRead(MemBuf<void> buffer) const
{
    auto* start = static_cast<unsigned char*>(buffer.data());
    uint64_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = retryOnEintr([&] { return ::read(fd_, start + done, buffer.size() - done); });
        if (n < 0)
            return {done, SysErr::getLastError()};
        if (n == 0)
            return {done, SysErr::fromErrno(EPIPE)};
        Details::checkBounds(static_cast<uint64_t>(n), buffer.size() - done, true);
        done += static_cast<uint64_t>(n);
    }
    return {done, SysErr()};
}

// Meant for a descriptor in blocking mode: EAGAIN is returned like any other error, when part of
// the data may already have gone out.
SysErr FileDescriptor::blockingWrite(MemBuf<const void> buffer) const
{
    auto* next = static_cast<const unsigned char*>(buffer.data());
    uint64_t remaining = buffer.size();
    while (remaining > 0) {
        ssize_t n = retryOnEintr([&] { return writeSome(fd_, next, remaining); });
        if (n < 0)
            return SysErr::getLastError();
        Details::checkBounds(static_cast<uint64_t>(n), remaining, true);
        next += n;
        remaining -= static_cast<uint64_t>(n);
    }
    return SysErr();
}

SysErr FileDescriptor::blockingWriteOnNonblockingFD(MemBuf<const void> buffer) const
{
    auto* next = static_cast<const unsigned char*>(buffer.data());
    uint64_t remaining = buffer.size();
    while (remaining > 0) {
        struct pollfd p{fd_, POLLOUT, 0};
        // revents is not examined. If poll() woke for an error or a hangup, the write that follows
        // fails and supplies the reason.
        if (retryOnEintr([&] { return ::poll(&p, 1, -1); }) < 0)
            return SysErr::getLastError();
        ssize_t n = writeSome(fd_, next, remaining);
        if (n < 0) {
            SysErr e = SysErr::getLastError();
            // Readiness can be gone by the time of the write, for instance when another writer
            // filled the buffer. EINTR is handled here because this write is not wrapped in
            // retryOnEintr. Each of these goes back to poll() with next and remaining unchanged.
            if (e.is(EINTR) || e.is(EAGAIN) || e.is(EWOULDBLOCK))
                continue;
            return e;
        }
        Details::checkBounds(static_cast<uint64_t>(n), remaining, true);
        next += n;
        remaining -= static_cast<uint64_t>(n);
    }
    return SysErr();
}

std::pair<FileDescriptor, FileDescriptor> pipe()
{
    int fds[2];
    // The flag is set as the pipe is created, so a fork and exec on another thread cannot slip in
    // before it and inherit the ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("pipe(): ") << e;
    }
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

SysVal<FileDescriptor> sysOpen(const char* path, int flags, int mode)
{
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0)
        return {FileDescriptor(), SysErr::getLastError()};
    return {FileDescriptor(fd), SysErr()};
}

} // namespace Veyr
