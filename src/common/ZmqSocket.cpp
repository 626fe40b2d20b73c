// ZeroMQ sockets over the one context of the process; every failure carries ZeroMQ's result.
#include "common/ZmqSocket.h"

#include "common/ForkHandlers.h"
#include "common/Log.h"
#include "common/ThrowStream.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <pthread.h>

namespace Veyr {

namespace {

// A ZeroMQ return value with the error number read right after the failing call.
struct ZmqResult {
    int32_t value;
    int error;
};

// Pointer-returning calls have no value of their own; -999 stands for their failure.
constexpr int32_t kNullResult = -999;

ZmqResult resultOf(int value) { return ZmqResult{value, value < 0 ? zmq_errno() : 0}; }

void append(Details::TextBuilder& b, const ZmqResult& r)
{
    b << static_cast<int>(r.value);
    if (r.value < 0)
        b << "/" << r.error;
}

// The process's context. A forked child has none of the threads of its parent's, so it never
// uses that one (nor terminates it, which would wait for those threads): it forgets it at the
// fork, and its first socket makes a context of its own. A context is made under the creation
// lock, which a fork takes too: making one takes locks of ZeroMQ's libraries (libsodium's
// initialisation), which a child would otherwise inherit held by a thread it does not have.
std::atomic<void*> processContext{nullptr};
pthread_mutex_t contextCreation = PTHREAD_MUTEX_INITIALIZER;

void lockContextForFork() { ::pthread_mutex_lock(&contextCreation); }

void unlockContextAfterFork() { ::pthread_mutex_unlock(&contextCreation); }

void forgetContextInChild()
{
    processContext.store(nullptr, std::memory_order_relaxed);
    ::pthread_mutex_unlock(&contextCreation);
}

void addContextForkHandlers()
{
    try {
        addForkHandlers(ForkRank::Log, {lockContextForFork, unlockContextAfterFork, forgetContextInChild});
    } catch (...) {
        // Out of memory: a child then finds its parent's context.
    }
}

// Added when the library is loaded, and in any case before the first context is made, so that
// no fork copies a context without them (handlers added while a fork runs count from the next).
void ensureContextForkHandlers()
{
    static pthread_once_t added = PTHREAD_ONCE_INIT;
    ::pthread_once(&added, addContextForkHandlers);
}
[[maybe_unused]] const bool contextForkHandlersAtLoad = (ensureContextForkHandlers(), true);

void* globalZmqContext()
{
    if (void* context = processContext.load(std::memory_order_acquire))
        return context;
    ensureContextForkHandlers();
    ::pthread_mutex_lock(&contextCreation);
    struct Unlock {
        ~Unlock() { ::pthread_mutex_unlock(&contextCreation); }
    } unlock;
    if (void* context = processContext.load(std::memory_order_acquire))
        return context;
    void* created = zmq_init(1);
    if (!created)
        Details::ThrowStream("zmq_init failed: ") << ZmqResult{kNullResult, zmq_errno()};
    processContext.store(created, std::memory_order_release);
    return created;
}

} // namespace

ZmqSocketBase::ZmqSocketBase(int type, std::string&& endpoint) : endpoint_(std::move(endpoint))
{
    socket_ = zmq_socket(globalZmqContext(), type);
    if (!socket_)
        Details::ThrowStream("zmq_socket failed: ") << ZmqResult{kNullResult, zmq_errno()};
}

ZmqSocketBase::~ZmqSocketBase()
{
    try {
        ZmqResult r = resultOf(zmq_close(socket_));
        if (r.value < 0)
            Log(LogLevel::Error) << "zmq_close failed: " << r;
        if (message_) {
            r = resultOf(zmq_msg_close(message_));
            if (r.value < 0)
                Log(LogLevel::Error) << "zmq_msg_close failed: " << r;
        }
    } catch (...) {
        // A destructor of ours never throws; the log itself never does either.
    }
}

void ZmqSocketBase::setOption(int option, int value)
{
    ZmqResult r = resultOf(zmq_setsockopt(socket_, option, &value, sizeof value));
    if (r.value < 0)
        Details::ThrowStream("zmq_setsockopt( ") << option << ", " << value << ") failed: " << r;
}

void ZmqSocketBase::setOption(int option, const std::string& value)
{
    ZmqResult r = resultOf(zmq_setsockopt(socket_, option, value.data(), value.size()));
    if (r.value < 0)
        Details::ThrowStream("zmq_setsockopt(") << option << ", " << value << ") failed: " << r;
}

void ZmqSocketBase::connect()
{
    ZmqResult r = resultOf(zmq_connect(socket_, endpoint_.c_str()));
    if (r.value < 0)
        Details::ThrowStream("zmq_connect(") << endpoint_ << ") failed: " << r;
}

bool ZmqSocketBase::bind()
{
    ZmqResult r = resultOf(zmq_bind(socket_, endpoint_.c_str()));
    if (r.value >= 0)
        return true;
    if (r.error == EADDRINUSE)
        return false;
    Details::ThrowStream("zmq_bind(") << endpoint_ << ") failed: " << r;
}

void ZmqSocketBase::send(MemBuf<const void> data)
{
    ZmqResult r = resultOf(zmq_send(socket_, data.data(), data.size(), 0));
    if (r.value < 0)
        Details::ThrowStream("zmq_send(") << endpoint_ << ") failed: " << r;
}

bool ZmqSocketBase::send(MemBuf<const void> data, int timeoutMs)
{
    setOption(ZMQ_SNDTIMEO, timeoutMs);
    return trySend(data);
}

bool ZmqSocketBase::trySend(MemBuf<const void> data)
{
    ZmqResult r = resultOf(zmq_send(socket_, data.data(), data.size(), 0));
    if (r.value >= 0)
        return true;
    if (r.error == EAGAIN)
        return false;
    Details::ThrowStream("zmq_send(") << endpoint_ << ") failed: " << r;
}

MemBuf<const unsigned char> ZmqSocketBase::recv()
{
    if (!message_) {
        ZmqResult r = resultOf(zmq_msg_init(&messageStorage_));
        if (r.value < 0)
            Details::ThrowStream("zmq_msg_init(") << endpoint_ << ") failed: " << r;
        message_ = &messageStorage_;
    }
    ZmqResult r = resultOf(zmq_msg_recv(message_, socket_, 0));
    if (r.value < 0)
        Details::ThrowStream("zmq_msg_recv(") << endpoint_ << ") failed: " << r;
    size_t size = zmq_msg_size(message_);
    if (size == 0)
        return {};
    auto* bytes = static_cast<const unsigned char*>(zmq_msg_data(message_));
    if (!bytes)
        Details::ThrowStream("zmq_msg_data failed");
    return MemBuf<const unsigned char>(bytes, size);
}

Optional<MemBuf<const unsigned char>> ZmqSocketBase::pollAndRecv(int timeoutMs)
{
    zmq_pollitem_t item{};
    item.socket = socket_;
    item.events = ZMQ_POLLIN;
    ZmqResult r = resultOf(zmq_poll(&item, 1, timeoutMs));
    if (r.value < 0)
        Details::ThrowStream("zmq_poll failed: ") << r;
    if (r.value == 0 || !(item.revents & ZMQ_POLLIN))
        return {};
    return recv();
}

std::string ZmqSocketBase::getLastEndpoint()
{
    char buffer[1024];
    size_t size = sizeof buffer;
    ZmqResult r = resultOf(zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, buffer, &size));
    if (r.value < 0)
        Details::ThrowStream("zmq_getsockopt failed: ") << r;
    if (size == 0 || size > sizeof buffer)
        Details::ThrowStream("zmq_getsockopt returned invalid size: ") << static_cast<unsigned long>(size);
    // The reported size counts the terminating NUL.
    return std::string(buffer, size - 1);
}

ZmqPushSocket::ZmqPushSocket(std::string endpoint, int lingerMs) : ZmqSocketBase(ZMQ_PUSH, std::move(endpoint))
{
    setOption(ZMQ_SNDTIMEO, 0);
    setOption(ZMQ_LINGER, lingerMs);
    connect();
}

ZmqPullSocket::ZmqPullSocket(std::string endpoint) : ZmqSocketBase(ZMQ_PULL, std::move(endpoint))
{
    bind();
}

ZmqReqSocket::ZmqReqSocket(std::string endpoint) : ZmqSocketBase(ZMQ_REQ, std::move(endpoint))
{
    setOption(ZMQ_LINGER, 0);
    connect();
}

Optional<MemBuf<const unsigned char>> ZmqReqSocket::send(MemBuf<const void> data, int timeoutMs)
{
    auto start = std::chrono::system_clock::now();
    if (!ZmqSocketBase::send(data, timeoutMs))
        return {};
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
    long long left = static_cast<long long>(timeoutMs) - elapsed;
    return pollAndRecv(left < 1 ? 1 : static_cast<int>(left));
}

ZmqRepSocket::ZmqRepSocket() : ZmqSocketBase(ZMQ_REP, std::string())
{
    setOption(ZMQ_LINGER, 0);
}

bool ZmqRepSocket::bind(std::string endpoint)
{
    endpoint_ = std::move(endpoint);
    return ZmqSocketBase::bind();
}

void ZmqRepSocket::processNext(int timeoutMs, const Handler& handler)
{
    auto request = pollAndRecv(timeoutMs);
    if (!request)
        return;
    Optional<std::string> reply = handler(*request);
    if (reply)
        ZmqSocketBase::send(MemBuf<const void>(reply->data(), reply->size()));
}

ZmqSubSocket::ZmqSubSocket(std::string endpoint) : ZmqSocketBase(ZMQ_SUB, std::move(endpoint))
{
    setOption(ZMQ_SUBSCRIBE, std::string());
    connect();
}

ZmqPubSocket::ZmqPubSocket(std::string endpoint) : ZmqSocketBase(ZMQ_PUB, std::move(endpoint))
{
    bind();
}

} // namespace Veyr
