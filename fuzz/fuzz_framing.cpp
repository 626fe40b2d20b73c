// Fuzzes the receive path of the framed channel: the input is a byte stream a peer writes into
// one end of a socket pair, cut into sends that may carry descriptors or credentials alongside;
// the library's own receive routines read it on the other end as the requester does (header,
// payload, then the descriptor message of the kind that brings one).
#include "FuzzSupport.h"

#include "ServerClientCommon/MessageFraming.h"
#include "common/FileDescriptor.h"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

using namespace Veyr;

namespace {

// The descriptor the peer passes: the write end of a pipe made for each input. Once the input
// is done and the fuzzer closed its own write end, the read end sees end of file exactly when
// no copy of it stayed open anywhere in the process.
int passedFd = -1;
int killRead = -1; // a kill pipe that never fires, so every wait polls two descriptors

// Options in the first byte of the input.
constexpr uint8_t scatterRead = 1;   // read header and a guessed payload size as one record
constexpr uint8_t passCredentials = 2; // the receiver asks for credentials messages

// One send of the peer: its control byte says what rides along.
constexpr uint8_t fdCountMask = 3;
constexpr uint8_t withCredentials = 4;
constexpr uint8_t withControl = 8;

void peerSend(int socket, uint8_t control, const std::string& data)
{
    if (data.empty())
        return;
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char buffer[CMSG_SPACE(sizeof(int) * 3) + CMSG_SPACE(sizeof(ucred))] = {};
    if (control & withControl) {
        size_t used = 0;
        message.msg_control = buffer;
        message.msg_controllen = sizeof buffer;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        size_t fds = control & fdCountMask;
        if (fds > 0) {
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds);
            for (size_t i = 0; i < fds; ++i)
                std::memcpy(CMSG_DATA(c) + i * sizeof(int), &passedFd, sizeof(int));
            used += CMSG_SPACE(sizeof(int) * fds);
            c = CMSG_NXTHDR(&message, c);
        }
        if (control & withCredentials) {
            ucred cred{::getpid(), ::getuid(), ::getgid()};
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_CREDENTIALS;
            c->cmsg_len = CMSG_LEN(sizeof cred);
            std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
            used += CMSG_SPACE(sizeof cred);
        }
        message.msg_controllen = used;
        if (used == 0)
            message.msg_control = nullptr;
    }
    // A full socket buffer ends the peer's sending: the reader then meets the end of stream.
    (void)::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void receiveAll(int socket, uint8_t options, size_t guessedPayload)
{
    std::vector<unsigned char> payload(Details::maxPayloadSize);
    for (int n = 0; n < 64; ++n) {
        unsigned char header[Details::headerSize];
        if (options & scatterRead) {
            iovec iovs[2] = {{header, sizeof header}, {payload.data(), guessedPayload}};
            msghdr message{};
            message.msg_iov = iovs;
            message.msg_iovlen = guessedPayload > 0 ? 2 : 1;
            if (recvMsgUnix(socket, MemBuf<msghdr>(&message, 1), killRead))
                return;
        } else if (socketReadAll(socket, MemBuf<void>(header, sizeof header), killRead)) {
            return;
        }
        Optional<Details::HeaderInfo> info;
        try {
            info = parseHeader(MemBuf<unsigned char const>(header, sizeof header));
        } catch (const std::exception&) {
            return; // an unknown kind ends the exchange, as in the requester
        }
        VeyrFuzz::check(bool(info), "a 4-byte header always parses or throws");
        VeyrFuzz::check(info->length <= Details::maxPayloadSize, "header length within 16 bits");
        if (!(options & scatterRead) && info->length > 0
            && socketReadAll(socket, MemBuf<void>(payload.data(), info->length), killRead))
            return;
        if (info->type == RemoteRequestType::WithFd) {
            try {
                auto received = doRecvFd(socket, killRead);
                if (received.err)
                    return;
                VeyrFuzz::check(received.value.valid(), "a descriptor message without error brings a descriptor");
                VeyrFuzz::check((::fcntl(received.value.get(), F_GETFD) & FD_CLOEXEC) != 0,
                                "received descriptors are close-on-exec");
            } catch (const std::exception&) {
                // Refused control data: the descriptors it brought are already closed.
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VeyrFuzz::initialize();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        VeyrFuzz::fail("set-up descriptors");
    killRead = pipeFds[0]; // the write end stays open and silent
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VeyrFuzz::Input in(data, size);
    int probe[2];
    if (::pipe2(probe, O_CLOEXEC | O_NONBLOCK) != 0)
        VeyrFuzz::fail("probe pipe");
    passedFd = probe[1];
    const uint8_t options = in.byte();
    const size_t guessedPayload = (options & scatterRead) ? in.byte() : 0;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
        VeyrFuzz::fail("socketpair");
    FileDescriptor peer(pair[0]);
    FileDescriptor mine(pair[1]);
    if (options & passCredentials) {
        int on = 1;
        ::setsockopt(mine.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    while (!in.empty()) {
        uint8_t control = in.byte();
        size_t length = in.u16() % 4096 + 1;
        peerSend(peer.get(), control, in.bytes(length));
    }
    ::shutdown(peer.get(), SHUT_WR);
    receiveAll(mine.get(), options, guessedPayload);
    peer.reset();
    mine.reset();
    ::close(probe[1]);
    // End of file once every copy of the write end is closed. A process another thread starts
    // holds copies from its fork until its exec closes them, so a copy is given a moment to go.
    char byte;
    ssize_t got = ::read(probe[0], &byte, 1);
    for (int i = 0; i < 1000 && got < 0 && errno == EAGAIN; ++i) {
        ::usleep(1000);
        got = ::read(probe[0], &byte, 1);
    }
    VeyrFuzz::check(got == 0, "no passed descriptor stayed open");
    ::close(probe[0]);
    return 0;
}
