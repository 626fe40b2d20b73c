// The framing of the local request/response channel: a 4-byte header, the payload, and for
// one kind a file descriptor passed as ancillary data; plus the routines that move whole
// scatter/gather messages over a Unix-domain stream socket.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/FileDescriptor.h"
#include "common/MemBuf.h"
#include "common/Optional.h"
#include "common/SysErr.h"

#include <cstdint>
#include <sys/socket.h>

namespace Veyr {

enum class RemoteRequestType : int32_t {
    Plain = 0,  // payload only
    WithFd = 1, // payload, then one file descriptor
};

// 'F' for Plain, 'A' for WithFd; any other value throws "Unknown request type".
VEYR_EXPORT unsigned char encodeRemoteRequestType(RemoteRequestType type);
// Throws "Unknown code for request type: <byte>" for a byte other than 'F' or 'A'.
VEYR_EXPORT RemoteRequestType decodeRemoteRequestType(unsigned char code);

namespace Details {

struct VEYR_EXPORT HeaderInfo {
    RemoteRequestType type = RemoteRequestType::Plain;
    uint8_t tag = 0;
    uint64_t length = 0; // only the low 16 bits travel
};

constexpr uint64_t headerSize = 4;
constexpr uint64_t maxPayloadSize = 65535;
// The most buffers one sendMsg or recvMsg call accepts.
constexpr size_t maxNumIovs = 2;

} // namespace Details

// The word whose bytes, in memory order, are the header: kind, tag, length high, length low.
// Keeps only the low 16 bits of the length; senders check the limit themselves.
VEYR_EXPORT uint32_t makeHeader(const Details::HeaderInfo& info);
// A view that is not exactly 4 bytes logs "Bad header length" and yields nothing; an unknown
// kind byte throws.
VEYR_EXPORT Optional<Details::HeaderInfo> parseHeader(MemBuf<unsigned char const> header);

// Both transfer the first message record completely. Every call is made non-blocking
// (MSG_DONTWAIT), whatever the socket's own mode: a would-block socket is waited for in
// poll(), together with killFd when that is not negative; a fired kill signal ends the
// transfer with ECANCELED. End of stream while receiving is EPIPE. Sends never raise SIGPIPE.
VEYR_EXPORT SysErr sendMsg(int socket, MemBuf<void const> message, int killFd = -1);
VEYR_EXPORT SysErr recvMsg(int socket, MemBuf<void> message, int killFd = -1);
VEYR_EXPORT SysErr sendMsgUnix(int socket, MemBuf<msghdr const> message, int killFd = -1);
VEYR_EXPORT SysErr recvMsgUnix(int socket, MemBuf<msghdr> message, int killFd = -1);

VEYR_EXPORT uint64_t payloadSize(const msghdr& message);

// Sends the descriptor message: one byte 'F' carrying the descriptor with SCM_RIGHTS. The
// caller keeps its own descriptor.
VEYR_EXPORT SysErr doSendFd(int socket, int fd, int killFd = -1);
// Receives one descriptor message. The descriptor arrives close-on-exec and owned by the
// result. Only a single SCM_RIGHTS message carrying exactly one descriptor is accepted. No
// control data at all throws "null ptr of type cmsghdr"; anything else (another level or
// type, a wrong length, more than one message, truncated control data) throws "Refused
// control message: level <l>, type <t>, length <n>, count <c>[, truncated]", and every
// descriptor it brought is closed. Transfer failures are logged as "recvMsg: <error>" and
// returned.
VEYR_EXPORT SysVal<FileDescriptor> doRecvFd(int socket, int killFd = -1);

// Whole-buffer transfers for the socket of one exchange, waiting in poll() (with killFd)
// instead of spinning when the socket would block; results as for sendMsg and recvMsg.
VEYR_EXPORT SysErr socketWriteAll(int socket, MemBuf<void const> data, int killFd = -1);
VEYR_EXPORT SysErr socketReadAll(int socket, MemBuf<void> data, int killFd = -1);
// Sends header and payload of one framed message in one call when the socket allows it.
VEYR_EXPORT SysErr sendFramed(int socket, const Details::HeaderInfo& info, MemBuf<void const> payload, int killFd = -1);

// Waits until the socket is ready for the events or killFd fires: true when ready, false
// when killed. poll() failures other than EINTR are returned in err.
VEYR_EXPORT SysVal<bool> waitForSocket(int socket, short events, int killFd);

} // namespace Veyr
