// A thin, throwing layer over ZeroMQ sockets: one owning base and the six patterns. Inside the
// library only the PUSH socket is used (the log's line to the collector); the others are
// exported for the runtime's other programs.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/MemBuf.h"
#include "common/Optional.h"

#include <functional>
#include <string>

#include <zmq.h>

namespace Veyr {

// Owns one ZeroMQ socket of the process's context (one I/O thread, never terminated). A forked
// child makes a context of its own for the sockets it makes; a socket made before the fork
// belongs to the parent's, whose threads the child does not have, and must not be used there.
// Not thread-safe, like the socket beneath it: one owner, or guarded by an Exclusive. Every
// failing call throws, except where an operation turns a result into its return value.
// The view returned by a receive lives until the next receive or the socket's destruction.
class VEYR_EXPORT ZmqSocketBase {
public:
    ZmqSocketBase(int type, std::string&& endpoint);
    ~ZmqSocketBase();
    ZmqSocketBase(const ZmqSocketBase&) = delete;
    ZmqSocketBase& operator=(const ZmqSocketBase&) = delete;

    void setOption(int option, int value);
    void setOption(int option, const std::string& value);
    void connect();
    // False when the address is in use; other failures throw.
    bool bind();
    // One message; with a send time-out of 0 a full queue throws at once (EAGAIN).
    void send(MemBuf<const void> data);
    // Sets the send time-out first; false when it expired.
    bool send(MemBuf<const void> data, int timeoutMs);
    // Sends with the socket's own send time-out; false when it expired (EAGAIN). The log uses
    // it on its PUSH socket (time-out 0), where a lost line must cost no exception.
    bool trySend(MemBuf<const void> data);
    MemBuf<const unsigned char> recv();
    Optional<MemBuf<const unsigned char>> pollAndRecv(int timeoutMs);
    std::string getLastEndpoint();

protected:
    std::string endpoint_;

private:
    void* socket_ = nullptr;
    zmq_msg_t messageStorage_;
    zmq_msg_t* message_ = nullptr;
};

// Connects; sends never wait (send time-out 0): a full queue throws.
class VEYR_EXPORT ZmqPushSocket : public ZmqSocketBase {
public:
    ZmqPushSocket(std::string endpoint, int lingerMs);
    void send(MemBuf<const void> data) { ZmqSocketBase::send(data); }
};

// Binds; an address already in use leaves it unbound without an error.
class VEYR_EXPORT ZmqPullSocket : public ZmqSocketBase {
public:
    explicit ZmqPullSocket(std::string endpoint);
    MemBuf<const unsigned char> recv() { return ZmqSocketBase::recv(); }
};

class VEYR_EXPORT ZmqReqSocket : public ZmqSocketBase {
public:
    explicit ZmqReqSocket(std::string endpoint);
    // The reply, or empty when the send or the wait for the reply timed out.
    Optional<MemBuf<const unsigned char>> send(MemBuf<const void> data, int timeoutMs);
};

class VEYR_EXPORT ZmqRepSocket : public ZmqSocketBase {
public:
    using Handler = std::function<Optional<std::string>(MemBuf<const unsigned char>)>;

    ZmqRepSocket();
    bool bind(std::string endpoint);
    // Waits up to the time-out for one request and answers it with the handler's reply (none
    // when the handler returns empty).
    void processNext(int timeoutMs, const Handler& handler);
};

// Subscribes to every message and connects.
class VEYR_EXPORT ZmqSubSocket : public ZmqSocketBase {
public:
    explicit ZmqSubSocket(std::string endpoint);
    MemBuf<const unsigned char> recv() { return ZmqSocketBase::recv(); }
};

// Binds; an address already in use leaves it unbound without an error.
class VEYR_EXPORT ZmqPubSocket : public ZmqSocketBase {
public:
    explicit ZmqPubSocket(std::string endpoint);
    void send(MemBuf<const void> data) { ZmqSocketBase::send(data); }
};

} // namespace Veyr
