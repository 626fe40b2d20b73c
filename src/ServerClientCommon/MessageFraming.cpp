// Header coding and complete scatter/gather transfers of framed messages, with descriptor
// passing that takes only what it expects from the peer.
#include "ServerClientCommon/MessageFraming.h"

#include "common/Log.h"
#include "common/RetryOnEintr.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/uio.h>
#include <vector>

namespace Veyr {

namespace {

// On 64-bit Linux one descriptor needs exactly this much: a 16-byte cmsghdr, the 4-byte int and 4
// bytes of padding. The value also bounds what a peer can deliver in a single receive, so raising
// it widens what doRecvFd has to sort out.
constexpr size_t controlBufferSize = 24;

// A control buffer aligned for cmsghdr, as CMSG_FIRSTHDR requires.
union ControlBuffer {
    char bytes[controlBufferSize];
    cmsghdr align;
};
static_assert(CMSG_SPACE(sizeof(int)) <= controlBufferSize, "one descriptor must fit the control buffer");

// Runs before anything reads the record. The iovec limit matters because the send and receive
// paths copy the buffers into a stack array of maxNumIovs entries without checking again.
void checkRecord(const msghdr* message, const char* what)
{
    if (message == nullptr || message->msg_iov == nullptr)
        throwNullErr(what);
    if (message->msg_iovlen > Details::maxNumIovs)
        Details::ThrowStream("Number of iovs too large: ") << static_cast<uint64_t>(message->msg_iovlen)
                                                          << ", must not exceed " << static_cast<uint64_t>(Details::maxNumIovs)
                                                          << " (Details::maxNumIovs)";
}

// Drops every buffer that the count finished and advances the first unfinished one past its
// done part. Returns the remaining buffers' count within iovs.
size_t advance(iovec* iovs, size_t count, size_t& first, uint64_t done)
{
    // With buffers of 4 and 10 bytes and done = 6, the first buffer is passed, done drops to 2,
    // and the second becomes base + 2 with length 8, so 1 is returned. The >= also steps over
    // zero-length buffers, so a non-zero result means that at least one byte is still to move.
    while (first < count && done >= iovs[first].iov_len) {
        done -= iovs[first].iov_len;
        ++first;
    }
    if (first < count) {
        iovs[first].iov_base = static_cast<char*>(iovs[first].iov_base) + done;
        iovs[first].iov_len -= done;
    }
    return count - first;
}

// Copies the record's buffers so that a partial transfer can be continued without touching
// the caller's record.
size_t copyIovs(const msghdr& message, iovec (&iovs)[Details::maxNumIovs])
{
    size_t count = message.msg_iovlen;
    for (size_t i = 0; i < count; ++i)
        iovs[i] = message.msg_iov[i];
    return count;
}

} // namespace

unsigned char encodeRemoteRequestType(RemoteRequestType type)
{
    switch (type) {
    case RemoteRequestType::Plain:
        return 'F';
    case RemoteRequestType::WithFd:
        return 'A';
    }
    Details::ThrowStream("Unknown request type");
}

RemoteRequestType decodeRemoteRequestType(unsigned char code)
{
    switch (code) {
    case 'F':
        return RemoteRequestType::Plain;
    case 'A':
        return RemoteRequestType::WithFd;
    default:
        break;
    }
    Details::ThrowStream("Unknown code for request type: ") << code;
}

// Lays the header out as type code, tag, then the length in two bytes, high byte first. Plain with
// tag 7 and length 300 gives 'F', 7, 0x01, 0x2C.
uint32_t makeHeader(const Details::HeaderInfo& info)
{
    const unsigned char bytes[4] = {encodeRemoteRequestType(info.type), info.tag,
                                    static_cast<unsigned char>((info.length >> 8) & 0xFF),
                                    static_cast<unsigned char>(info.length & 0xFF)};
    uint32_t word;
    // Copying the bytes keeps their order in memory the same on every host. The numeric value of
    // the word therefore depends on the host's endianness, and it should be sent as it is, not
    // computed with.
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Reports bad input in two ways: a wrong size is logged and gives an empty result, while an
// unknown type code throws out of decodeRemoteRequestType.
Optional<Details::HeaderInfo> parseHeader(MemBuf<unsigned char const> header)
{
    if (header.size() != Details::headerSize) {
        Log(LogLevel::Error) << "Bad header length";
        return {};
    }
    Details::HeaderInfo info;
    info.type = decodeRemoteRequestType(header[0]);
    info.tag = header[1];
    // Inverse of makeHeader: 0x01 and 0x2C give 256 + 44 = 300.
    info.length = (static_cast<uint64_t>(header[2]) << 8) | header[3];
    return info;
}

// Waits without a timeout and has three outcomes: true when the socket has something to report,
// false with an error when poll fails or the socket descriptor is invalid, and false without an
// error when killFd fired. Callers must check the error first to tell the last two apart.
SysVal<bool> waitForSocket(int socket, short events, int killFd)
{
    for (;;) {
        pollfd fds[2] = {{socket, events, 0}, {killFd, POLLIN, 0}};
        // A negative killFd means there is no kill signal, so only the first entry is polled.
        if (retryOnEintr([&] { return ::poll(fds, killFd >= 0 ? 2 : 1, -1); }) < 0)
            return {false, SysErr::getLastError()};
        // Tested before the socket, so a kill wins when both are ready. A hang-up or error on
        // killFd counts as a kill too.
        if (killFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            return {false, SysErr()};
        if (fds[0].revents & POLLNVAL)
            return {false, SysErr::fromErrno(EBADF)};
        // Hang-ups and errors are reported by the transfer that follows.
        if (fds[0].revents)
            return {true, SysErr()};
    }
}

namespace {

// After EAGAIN: the wait's error, ECANCELED when killed, or nothing to try again.
SysErr waitAfterWouldBlock(int socket, short events, int killFd)
{
    SysVal<bool> ready = waitForSocket(socket, events, killFd);
    if (ready.err)
        return ready.err;
    if (!ready.value)
        return SysErr::fromErrno(ECANCELED);
    return SysErr();
}

bool wouldBlock(const SysErr& e) { return e.is(EAGAIN) || e.is(EWOULDBLOCK); }

// Runs one socket call until it moves something (its count lands in n) or fails for good: an
// interrupted call is repeated, one that would block waits for the socket (or the kill signal)
// and is repeated.
template <class Call>
SysErr transfer(int socket, short events, int killFd, ssize_t& n, Call call)
{
    for (;;) {
        // The call is tried before any waiting, so killFd is only looked at once the call would
        // block. A transfer that can proceed at once completes even if the kill signal is already
        // raised.
        n = retryOnEintr(call);
        if (n >= 0)
            return SysErr();
        SysErr e = SysErr::getLastError();
        if (!wouldBlock(e))
            return e;
        if (SysErr w = waitAfterWouldBlock(socket, events, killFd))
            return w;
    }
}

} // namespace

uint64_t payloadSize(const msghdr& message)
{
    uint64_t total = 0;
    for (size_t i = 0; i < message.msg_iovlen; ++i)
        total += message.msg_iov[i].iov_len;
    return total;
}

// Returns success only when every byte of the record has gone out. An error after a partial send
// does not say how much was sent, so the peer may be left in the middle of a message.
SysErr sendMsgUnix(int socket, MemBuf<msghdr const> message, int killFd)
{
    const msghdr* record = message.empty() ? nullptr : message.data();
    checkRecord(record, "msghdr const");
    const uint64_t total = payloadSize(*record);

    ssize_t sent = 0;
    // MSG_DONTWAIT makes the call return EAGAIN even on a blocking socket. All waiting then
    // happens in poll, where killFd can end it.
    if (SysErr e = transfer(socket, POLLOUT, killFd, sent, [&] { return ::sendmsg(socket, record, MSG_NOSIGNAL | MSG_DONTWAIT); }))
        return e;
    if (static_cast<uint64_t>(sent) == total)
        return SysErr();

    // The control data went with the first call; the rest is data only. sendmsg rather than
    // writev, so that a vanished peer still cannot raise SIGPIPE.
    iovec iovs[Details::maxNumIovs];
    size_t count = copyIovs(*record, iovs);
    size_t first = 0;
    uint64_t done = static_cast<uint64_t>(sent);
    for (;;) {
        size_t left = advance(iovs, count, first, done);
        if (left == 0)
            return SysErr();
        // A fresh header with no control fields: reusing the caller's record would send its
        // descriptors a second time.
        msghdr rest{};
        rest.msg_iov = iovs + first;
        rest.msg_iovlen = left;
        ssize_t n = 0;
        if (SysErr e = transfer(socket, POLLOUT, killFd, n, [&] { return ::sendmsg(socket, &rest, MSG_NOSIGNAL | MSG_DONTWAIT); }))
            return e;
        // advance left at least one byte to send, so a count of zero would make no progress and
        // the loop could spin forever.
        if (n == 0)
            Details::ThrowStream("unhandled case");
        done = static_cast<uint64_t>(n);
    }
}

// Fills every buffer of the record or returns an error. The first call writes into the caller's
// msghdr, so msg_controllen and msg_flags afterwards describe what arrived.
SysErr recvMsgUnix(int socket, MemBuf<msghdr> message, int killFd)
{
    msghdr* record = message.empty() ? nullptr : message.data();
    checkRecord(record, "msghdr");
    const uint64_t total = payloadSize(*record);

    ssize_t received = 0;
    auto receive = [&] { return ::recvmsg(socket, record, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); };
    if (SysErr e = transfer(socket, POLLIN, killFd, received, receive))
        return e;
    // This test comes before the one for zero so that a record with no payload bytes succeeds.
    // After it, zero bytes can only mean that the peer closed the stream, reported as EPIPE.
    if (static_cast<uint64_t>(received) == total)
        return SysErr();
    if (received == 0)
        return SysErr::fromErrno(EPIPE);

    // Only data completes here; the ancillary data is what the first call delivered.
    iovec iovs[Details::maxNumIovs];
    size_t count = copyIovs(*record, iovs);
    size_t first = 0;
    uint64_t done = static_cast<uint64_t>(received);
    for (;;) {
        size_t left = advance(iovs, count, first, done);
        if (left == 0)
            return SysErr();
        msghdr rest{};
        rest.msg_iov = iovs + first;
        rest.msg_iovlen = left;
        ssize_t n = 0;
        auto read = [&] { return ::recvmsg(socket, &rest, MSG_DONTWAIT); };
        if (SysErr e = transfer(socket, POLLIN, killFd, n, read))
            return e;
        if (n == 0)
            return SysErr::fromErrno(EPIPE);
        done = static_cast<uint64_t>(n);
    }
}

// The buffer holds the msghdr structure itself, not the bytes to transmit.
SysErr sendMsg(int socket, MemBuf<void const> message, int killFd)
{
    return sendMsgUnix(socket, message.as<msghdr const>(), killFd);
}

SysErr recvMsg(int socket, MemBuf<void> message, int killFd)
{
    return recvMsgUnix(socket, message.as<msghdr>(), killFd);
}

SysErr doSendFd(int socket, int fd, int killFd)
{
    // Descriptors need at least one byte of ordinary data to travel with on a stream socket.
    // doRecvFd reads this byte but does not look at its value.
    char byte = 'F';
    iovec iov{&byte, 1};
    ControlBuffer control;
    std::memset(&control, 0, sizeof control);
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    // cmsg_len excludes the trailing padding (20 on 64-bit Linux), while msg_controllen covers the
    // whole buffer (24).
    header->cmsg_len = CMSG_LEN(sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendMsg(socket, MemBuf<void const>(&message, sizeof message), killFd);
}

// Transfer failures are logged and returned as an error, but a missing or unexpected control
// message throws. Callers need to handle both.
SysVal<FileDescriptor> doRecvFd(int socket, int killFd)
{
    char byte = 0;
    iovec iov{&byte, 1};
    ControlBuffer control;
    std::memset(&control, 0, sizeof control);
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    if (SysErr e = recvMsg(socket, MemBuf<void>(&message, sizeof message), killFd)) {
        Log(LogLevel::Error) << "recvMsg: " << e;
        return {FileDescriptor(), e};
    }

    // Take ownership of every descriptor that arrived before judging the message, so that a
    // refused one leaks nothing.
    std::vector<FileDescriptor> arrived;
    int level = -1;
    int type = -1;
    uint64_t length = 0;
    int messages = 0;
    // recvmsg has replaced msg_controllen with the size of the control data received, so a plain
    // data byte leaves messages at 0.
    if (message.msg_controllen >= sizeof(cmsghdr)) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            ++messages;
            if (messages == 1) {
                level = c->cmsg_level;
                type = c->cmsg_type;
                length = c->cmsg_len;
            }
            // The length check keeps the unsigned subtraction below from wrapping to a huge count.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0)) {
                size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < n; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    arrived.emplace_back(fd);
                }
            }
        }
    }
    if (messages == 0)
        throwNullErr("cmsghdr");
    const bool truncated = (message.msg_flags & MSG_CTRUNC) != 0;
    // Exactly one SCM_RIGHTS message with one descriptor is accepted. On 64-bit Linux the padding
    // leaves room for a second int: two descriptors arrive with length 24 instead of 20 and are
    // refused here, and the vector releases both as the exception unwinds.
    if (truncated || messages != 1 || level != SOL_SOCKET || type != SCM_RIGHTS || length != CMSG_LEN(sizeof(int))
        || arrived.size() != 1)
        Details::ThrowStream("Refused control message: level ")
            << level << ", type " << type << ", length " << length << ", count " << messages
            << (truncated ? ", truncated" : "");
    return {std::move(arrived.front()), SysErr()};
}

SysErr socketWriteAll(int socket, MemBuf<void const> data, int killFd)
{
    if (data.empty())
        return SysErr();
    // iov_base is not const, hence the cast; sendmsg only reads from the buffer.
    iovec iov{const_cast<void*>(data.data()), data.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    return sendMsgUnix(socket, MemBuf<msghdr const>(&message, 1), killFd);
}

SysErr socketReadAll(int socket, MemBuf<void> data, int killFd)
{
    // Nothing is asked of the socket for an empty buffer, so success here does not show that the
    // peer is still connected.
    if (data.empty())
        return SysErr();
    iovec iov{data.data(), data.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    return recvMsgUnix(socket, MemBuf<msghdr>(&message, 1), killFd);
}

// Header and payload go out as one record, and a partial send resumes correctly across their
// boundary. The header carries info.length as the caller set it, while payload.size() decides how
// many bytes follow.
SysErr sendFramed(int socket, const Details::HeaderInfo& info, MemBuf<void const> payload, int killFd)
{
    uint32_t header = makeHeader(info);
    iovec iovs[2] = {{&header, sizeof header}, {const_cast<void*>(payload.data()), payload.size()}};
    msghdr message{};
    message.msg_iov = iovs;
    message.msg_iovlen = payload.empty() ? 1 : 2;
    return sendMsgUnix(socket, MemBuf<msghdr const>(&message, 1), killFd);
}

} // namespace Veyr
