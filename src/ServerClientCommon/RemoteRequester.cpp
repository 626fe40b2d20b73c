// The requester's direct exchange, its queue, its messaging thread (connect, exchange, reconnect)
// and its time-out thread (expire requests that waited too long in the queue).
#include "ServerClientCommon/RemoteRequester.h"

#include "common/AppLifecycleManager.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/NamedThread.h"
#include "common/Paths.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Veyr {

namespace {

constexpr size_t maxSocketPath = sizeof(sockaddr_un::sun_path); // 108

using Clock = std::chrono::steady_clock;

// Sleeps for the period, or less when the kill signal fires.
void pauseUnlessKilled(RemoteRequesterSharedData& data, std::chrono::milliseconds period)
{
    const auto end = Clock::now() + period;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || !data.running)
            return;
        pollfd p{data.kill->readEnd.get(), POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left) + 1);
        if (rc > 0)
            return;
    }
}

// One exchange's view of the connection: the socket, the kill signal that ends every wait on
// it, and the names its failures are reported with.
struct ExchangeLink {
    int socket;
    int killFd;
    const std::string& name;
    const std::string& path;

    // A fired kill signal is the requester's destruction, reported as such.
    [[noreturn]] void fail(const std::string& what, const SysErr& e) const
    {
        if (e.is(ECANCELED))
            Details::ThrowStream("RemoteRequester(") << name << ") stopped while exchanging with " << path;
        Details::ThrowStream(what) << e;
    }

    // The descriptor (-1 for none) goes after the payload of a WithFd request.
    void send(RemoteRequestType type, const std::string& payload, int fd, uint8_t tag) const
    {
        if (SysErr e = sendFramed(socket, {type, tag, payload.size()}, MemBuf<void const>(payload.data(), payload.size()),
                                  killFd))
            fail("Unable to send request to server " + path + ": ", e);
        if (type == RemoteRequestType::WithFd && fd >= 0)
            if (SysErr e = doSendFd(socket, fd, killFd))
                fail("Failed to send message: ", e);
    }

    // Waits for the reply up to the limit (none when negative): false when it has not begun to
    // arrive by then. A fired kill signal fails the exchange.
    bool awaitReply(int limitMs) const
    {
        if (limitMs < 0) {
            SysVal<bool> ready = waitForSocket(socket, POLLIN, killFd);
            if (ready.err || !ready.value)
                fail("Socket error: ", ready.err ? ready.err : SysErr::fromErrno(ECANCELED));
            return true;
        }
        const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            pollfd fds[2] = {{socket, POLLIN, 0}, {killFd, POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            const int rc = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
            if (rc < 0) {
                SysErr e = SysErr::getLastError();
                if (e.is(EINTR))
                    continue;
                fail("Socket error: ", e);
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
                fail("Socket error: ", SysErr::fromErrno(ECANCELED));
            if (fds[0].revents & POLLNVAL)
                fail("Socket error: ", SysErr::fromErrno(EBADF));
            // Hang-ups and errors are reported by the read that follows.
            if (fds[0].revents)
                return true;
            if (left <= 0)
                return false;
        }
    }

    // Blocks in the read itself for the reply's header, up to the socket's receive time-out
    // (the wait): one call where a wait and a read would take two. Returns how much of the
    // header came, 0 when nothing did by then. A signal ends the read early and a new read
    // waits the whole time-out again, so once the wait has passed since the first interruption
    // there is no further read: signals as frequent as a profiler's cannot hold the caller.
    size_t readHeaderWithin(unsigned char (&header)[Details::headerSize], std::chrono::milliseconds wait) const
    {
        Optional<Clock::time_point> end;
        for (;;) {
            const ssize_t n = ::recv(socket, header, sizeof header, MSG_WAITALL);
            if (n > 0)
                return static_cast<size_t>(n);
            if (n == 0)
                fail("Socket error: ", SysErr::fromErrno(EPIPE));
            SysErr e = SysErr::getLastError();
            if (e.is(EAGAIN) || e.is(EWOULDBLOCK))
                return 0;
            if (!e.is(EINTR))
                fail("Socket error: ", e);
            const auto now = Clock::now();
            if (!end)
                end = now + wait;
            else if (now >= *end)
                return 0;
        }
    }

    // Reads on from where the reply stands until it is whole, and gives it. With a deadline,
    // nothing once the deadline has passed first, what came so far staying in `reply` for a
    // later call to read on from; without one, only the kill signal ends the wait.
    Optional<RemoteResponse> receive(uint8_t tag, PartialReply& reply, const Optional<Clock::time_point>& deadline) const
    {
        while (reply.headerRead < sizeof reply.header)
            if (!readSome(reply.header, sizeof reply.header, reply.headerRead, deadline, "Socket error: "))
                return {};
        if (!reply.headerChecked) {
            Details::HeaderInfo info =
                parseHeader(MemBuf<unsigned char const>(reply.header, sizeof reply.header)).value();
            if (info.tag != tag)
                Details::ThrowStream("Invalid tag returned: ") << info.tag << ", expected: " << tag;
            reply.type = info.type;
            reply.payload.resize(info.length);
            reply.headerChecked = true;
        }
        while (reply.payloadRead < reply.payload.size())
            if (!readSome(&reply.payload[0], reply.payload.size(), reply.payloadRead, deadline, "Socket error (body): "))
                return {};

        RemoteResponse response;
        if (reply.type == RemoteRequestType::WithFd) {
            // The descriptor's message is read only once it is there, so that the read waits
            // no longer than the deadline either.
            if (deadline && !awaitReply(msUntil(*deadline)))
                return {};
            auto received = doRecvFd(socket, killFd);
            if (received.err.is(ECANCELED))
                fail("", received.err);
            response.receivedFd = std::move(received.value);
        }
        response.payload = std::move(reply.payload);
        return response;
    }

private:
    // The whole milliseconds left until the deadline, rounded up; 0 once it has passed.
    static int msUntil(Clock::time_point deadline)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, 1 << 30));
    }

    // Reads what has come into buffer[done, size), waiting for it up to the deadline (without
    // one: until the kill signal). False when the deadline passed with nothing read.
    bool readSome(void* buffer, size_t size, size_t& done, const Optional<Clock::time_point>& deadline,
                  const char* what) const
    {
        for (;;) {
            const ssize_t n = ::recv(socket, static_cast<char*>(buffer) + done, size - done, MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                return true;
            }
            if (n == 0)
                fail(what, SysErr::fromErrno(EPIPE));
            SysErr e = SysErr::getLastError();
            if (e.is(EINTR))
                continue;
            if (!e.is(EAGAIN) && !e.is(EWOULDBLOCK))
                fail(what, e);
            if (!awaitReply(deadline ? msUntil(*deadline) : -1))
                return false;
        }
    }
};

// The first reply on a connection is logged; the flag lives in the channel state, and the
// caller marks it under the lock it already holds.
bool markReplied(RemoteChannelState& state) { return !std::exchange(state.replied, true); }

void logFirstReply(const std::string& name, const std::string& path)
{
    Log(LogLevel::Debug) << "RemoteRequester(" << name << ") connected to " << path;
}

class Messenger {
public:
    Messenger(std::shared_ptr<RemoteRequesterSharedData> data, std::string name, ConfigOption<std::string> option,
              std::string fixedPath, bool useOption)
        : data_(std::move(data)), name_(std::move(name)), option_(option), fixedPath_(std::move(fixedPath)),
          useOption_(useOption)
    {
    }

    void run()
    {
        try {
            runConnections();
        } catch (...) {
            LogFatalException("RemoteRequester(" + name_ + ") messaging thread");
        }
    }

private:
    int killFd() const { return data_->kill->readEnd.get(); }

    void runConnections()
    {
        bool firstAttempt = true;
        while (data_->running) {
            bool pause = false;
            try {
                pause = !connectAndExchange(firstAttempt);
            } catch (...) {
                Log(data_->running ? LogLevel::Error : LogLevel::Debug)
                    << "RemoteRequester(" << name_ << ") error: " << CurrentExceptionMessage();
                // A failure before any connection (a path too long, no sockets left) would fail
                // again at once: wait a reconnect period rather than spin.
                pause = !connected_;
            }
            // Withdrawn from the callers before it closes; every way out of the exchange loop
            // leaves no caller busy on it.
            {
                auto state = data_->channel.lock();
                state->socket = -1;
                state->liveConnection = 0;
                state->busy = false;
            }
            socket_.reset();
            firstAttempt = false;
            if (pause)
                pauseUnlessKilled(*data_, RemoteRequester::reconnectPeriod);
        }
    }

    // False when no connection was made (the caller pauses before the next attempt); returns
    // normally only then or when the requester has stopped.
    bool connectAndExchange(bool firstAttempt)
    {
        bool replied = false;
        {
            auto state = data_->channel.lock();
            replied = std::exchange(state->replied, false);
        }
        if (replied)
            Log(LogLevel::Debug) << "RemoteRequester(" << name_ << ") disconnected from " << path_;
        connected_ = false;

        std::string path = useOption_ ? option_.get() : fixedPath_;
        replaceRemoteVars(path);
        if (firstAttempt || path != path_) {
            path_ = path;
            Log(LogLevel::Debug) << "RemoteRequester(" << name_ << ") will attempt to connect to " << path_;
        }

        // Non-blocking while it connects, so that a server with a full backlog cannot hold this
        // thread past the kill signal.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            SysErr e = SysErr::getLastError();
            Details::ThrowStream("Unable to create a unix domain socket: ") << e;
        }
        socket_.reset(fd);
        if (path_.size() > maxSocketPath)
            Details::ThrowStream("Domain name too large: ") << path_;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            SysErr e = SysErr::getLastError();
            if (!e.is(ENOENT) && !e.is(ECONNREFUSED))
                Log(LogLevel::Error) << "Unable to connect to server at " << path_ << ": " << e;
            return false;
        }
        // Blocking from here on, with the direct wait as its receive time-out: a caller waits for
        // its reply inside the read. Every other transfer on it stays non-blocking and waits in
        // poll() with the kill signal.
        const int flags = ::fcntl(fd, F_GETFL);
        static_assert(RemoteRequester::directReplyWait < std::chrono::seconds(1), "the time-out is set in microseconds");
        const timeval directWait{0, static_cast<suseconds_t>(
                                        std::chrono::microseconds(RemoteRequester::directReplyWait).count())};
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &directWait, sizeof directWait) != 0) {
            SysErr e = SysErr::getLastError();
            Details::ThrowStream("Unable to set up the socket to ") << path_ << ": " << e;
        }
        Log(LogLevel::Debug) << "RemoteRequester(" << name_ << ") established a connection to: " << path_;
        connected_ = true;
        {
            auto state = data_->channel.lock();
            state->socket = fd;
            connection_ = ++state->connections;
            state->liveConnection = connection_;
            state->path = path_;
            state->tagCounter = 0;
            state->directError.reset();
        }
        const ExchangeLink link{fd, killFd(), name_, path_};

        for (;;) {
            RemoteRequest request;
            uint8_t tag = 0;
            bool resumed = false;
            PartialReply reply;
            {
                auto state = data_->channel.lock();
                for (;;) {
                    // A caller's failed exchange ends this connection; its error is reported
                    // as this thread's own would be.
                    if (state->directError) {
                        std::string what = std::move(*state->directError);
                        state->directError.reset();
                        throw std::runtime_error(what);
                    }
                    if (state->handedOver) {
                        state->handedOver = false;
                        request = std::move(state->handover);
                        tag = state->handoverTag;
                        reply = std::move(state->handoverReply);
                        state->handoverReply = PartialReply();
                        resumed = true;
                        break;
                    }
                    if (!state->busy && !state->queue.empty()) {
                        request = std::move(state->queue.front());
                        state->queue.pop_front();
                        // Its caller has been told it went nowhere: so it stays.
                        if (request.placement && request.placement->settled) {
                            request.promise.set_value(Optional<RemoteResponse>());
                            continue;
                        }
                        if (request.placement)
                            request.placement->connection = connection_;
                        state->busy = true;
                        tag = static_cast<uint8_t>(++state->tagCounter);
                        break;
                    }
                    // A caller busy on the socket is waited for, so that it is never closed
                    // under its exchange.
                    if (!data_->running && !state->busy)
                        return true;
                    data_->condition.wait(state.uniqueLock());
                }
            }
            RemoteResponse response;
            try {
                if (!resumed)
                    link.send(request.type, request.payload, request.fd.get(), tag);
                // The reply is not there yet: wait first rather than try a read bound to fail.
                if (reply.headerRead == 0)
                    link.awaitReply(-1);
                response = std::move(*link.receive(tag, reply, {}));
            } catch (...) {
                // Ended before the caller hears of it, so that a caller that asks finds it so.
                data_->channel.lock()->liveConnection = 0;
                // The caller gets an exception object of its own: this thread still reads the
                // one in flight to log it.
                request.promise.set_exception(std::make_exception_ptr(std::runtime_error(CurrentExceptionMessage())));
                throw;
            }
            // Idle before the caller wakes, so that its next request may go out directly.
            bool first = false;
            {
                auto state = data_->channel.lock();
                state->busy = false;
                first = markReplied(*state);
            }
            if (first)
                logFirstReply(name_, path_);
            response.connection = connection_;
            request.promise.set_value(std::move(response));
        }
    }

    std::shared_ptr<RemoteRequesterSharedData> data_;
    std::string name_;
    ConfigOption<std::string> option_;
    std::string fixedPath_;
    bool useOption_;

    std::string path_;
    FileDescriptor socket_;
    bool connected_ = false;
    uint64_t connection_ = 0;
};

// Takes the state by reference, so that the reference stays with the thread's start argument
// rather than moving onto its stack: after the requester's destruction this thread may hold the
// last one for a moment, and a leak check that finds a thread's stack by its kernel thread id,
// which the system hands out again, can miss this thread's stack, never a running thread's start
// argument.
void timeoutThread(const std::shared_ptr<RemoteRequesterSharedData>& data, const std::string& name)
{
    try {
        for (;;) {
            std::this_thread::sleep_for(RemoteRequester::timeoutScanPeriod);
            std::vector<RemoteRequest> expired;
            {
                auto state = data->channel.lock();
                auto& queue = state->queue;
                const auto now = Clock::now();
                for (auto it = queue.begin(); it != queue.end();) {
                    if (it->deadline <= now) {
                        expired.push_back(std::move(*it));
                        it = queue.erase(it);
                    } else {
                        ++it;
                    }
                }
                // Satisfied under the lock, so that a request is either sent or expired.
                for (auto& request : expired)
                    request.promise.set_value(Optional<RemoteResponse>());
                while (queue.empty()) {
                    if (!data->running)
                        return;
                    data->condition.wait(state.uniqueLock());
                }
            }
        }
    } catch (...) {
        LogFatalException("RemoteRequester(" + name + ") timeout thread");
    }
}

} // namespace

Optional<RemoteResponse> requestOnce(const std::string& name, std::string path, RemoteRequestType type,
                                     const std::string& payload, std::chrono::milliseconds connectBudget,
                                     std::chrono::milliseconds replyTimeout)
{
    if (payload.size() > Details::maxPayloadSize)
        Details::ThrowStream("Message too long: ") << payload;
    encodeRemoteRequestType(type);
    const auto start = Clock::now();
    replaceRemoteVars(path);

    // Ends every wait of the exchange at its limit, as a requester's kill signal would.
    FileDescriptor timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer.valid()) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("Unable to create a timer: ") << e;
    }
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(replyTimeout).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(limit / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(limit % 1000000000);
    if (limit <= 0)
        when.it_value.tv_nsec = 1; // zero would disarm it
    if (::timerfd_settime(timer.get(), 0, &when, nullptr) != 0) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("Unable to arm a timer: ") << e;
    }

    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("Unable to create a unix domain socket: ") << e;
    }
    bool connected = false;
    if (path.size() > maxSocketPath) {
        Log(LogLevel::Error) << "RemoteRequester(" << name << ") error: Domain name too large: " << path;
    } else {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        connected = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!connected) {
            SysErr e = SysErr::getLastError();
            if (!e.is(ENOENT) && !e.is(ECONNREFUSED))
                Log(LogLevel::Error) << "Unable to connect to server at " << path << ": " << e;
        }
    }
    if (!connected) {
        // The request is given its whole budget, as one that waited for a connection would be.
        std::this_thread::sleep_until(start + connectBudget);
        return Optional<RemoteResponse>();
    }

    const ExchangeLink link{socket.get(), timer.get(), name, path};
    try {
        link.send(type, payload, -1, 1);
        link.awaitReply(-1);
        PartialReply reply;
        return link.receive(1, reply, {});
    } catch (...) {
        pollfd expired{timer.get(), POLLIN, 0};
        if (::poll(&expired, 1, 0) > 0)
            return Optional<RemoteResponse>();
        Log(LogLevel::Error) << "RemoteRequester(" << name << ") error: " << CurrentExceptionMessage();
        throw std::runtime_error(CurrentExceptionMessage());
    }
}

std::string expandRemoteVars(std::string path)
{
    static const std::string variable = "$VEYR$";
    auto at = path.find(variable);
    if (at != std::string::npos)
        path.replace(at, variable.size(), CommonAppDataPath(true));
    return path;
}

void replaceRemoteVars(std::string& path)
{
    path = expandRemoteVars(std::move(path));
    if (path.empty())
        Log(LogLevel::Warning) << "Empty remote path";
    else if (path[0] != '/')
        Log(LogLevel::Warning) << "Using relative remote path " << path
                               << ", programs running from different working directories may have trouble.";
}

RemoteRequester::RemoteRequester(AppLifecycleManager& alm, std::string name, std::string path)
    : RemoteRequester(alm, std::move(name), ConfigOption<std::string>::makeNullConfigOption(), std::move(path), false)
{
}

RemoteRequester::RemoteRequester(AppLifecycleManager& alm, std::string name, ConfigOption<std::string> path)
    : RemoteRequester(alm, std::move(name), path, std::string(), true)
{
}

RemoteRequester::RemoteRequester(AppLifecycleManager& alm, std::string name, ConfigOption<std::string> option,
                                 std::string path, bool useOption)
    : name_(std::move(name)), data_(std::make_shared<RemoteRequesterSharedData>())
{
    auto messenger = std::make_shared<Messenger>(data_, name_, option, std::move(path), useOption);
    alm.ensureThreadExit(makeNamedThread("RemoteRequesterMessaging" + name_, [messenger] { messenger->run(); }));
    alm.ensureThreadExit(makeNamedThread("RemoteRequesterTimeout" + name_, timeoutThread, data_, name_));
}

RemoteRequester::~RemoteRequester()
{
    stop();
}

void RemoteRequester::stop()
{
    std::deque<RemoteRequest> dropped;
    bool wasRunning = false;
    {
        auto state = data_->channel.lock();
        wasRunning = data_->running.exchange(false);
        dropped.swap(state->queue);
        // Never sent: the same answer as a request whose deadline passed in the queue.
        for (auto& request : dropped)
            request.promise.set_value(Optional<RemoteResponse>());
    }
    data_->condition.notify_all();
    if (wasRunning)
        killSignalKill(*data_->kill);
}

std::future<Optional<RemoteResponse>> RemoteRequester::sendRequest(RemoteRequestType type, std::string payload,
                                                                   std::chrono::milliseconds timeout)
{
    return sendRequest(type, std::move(payload), timeout, FileDescriptor());
}

std::future<Optional<RemoteResponse>> RemoteRequester::sendRequest(RemoteRequestType type, std::string payload,
                                                                   std::chrono::milliseconds timeout,
                                                                   const FileDescriptor& fd)
{
    return sendRequest(type, std::move(payload), timeout, fd, nullptr);
}

std::future<Optional<RemoteResponse>> RemoteRequester::sendRequest(RemoteRequestType type, std::string payload,
                                                                   std::chrono::milliseconds timeout,
                                                                   const FileDescriptor& fd,
                                                                   std::shared_ptr<RequestPlacement> placement)
{
    if (payload.size() > Details::maxPayloadSize)
        Details::ThrowStream("Message too long: ") << payload;
    encodeRemoteRequestType(type); // an unknown kind is refused here, not in the messaging thread

    // Duplicated, not borrowed: the caller may close its descriptor before the request is sent.
    FileDescriptor own;
    if (type == RemoteRequestType::WithFd && fd.valid()) {
        int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            SysErr e = SysErr::getLastError();
            Details::ThrowStream("Unable to duplicate descriptor ") << fd.get() << ": " << e;
        }
        own.reset(copy);
    }

    RemoteRequest request;
    request.type = type;
    request.payload = std::move(payload);
    request.deadline = Clock::now() + timeout;
    request.fd = std::move(own);
    request.placement = std::move(placement);
    std::future<Optional<RemoteResponse>> future = request.promise.get_future();

    int socket = -1;
    uint64_t connection = 0;
    uint8_t tag = 0;
    std::string path;
    {
        auto state = data_->channel.lock();
        if (state->queue.size() >= maxQueuedRequests)
            Details::ThrowStream("queue full");
        // Stopped: no thread would send it or let it expire.
        if (!data_->running) {
            request.promise.set_value(Optional<RemoteResponse>());
            return future;
        }
        // Behind nothing and on a connection nobody is using: sent by this caller itself.
        if (state->socket >= 0 && !state->busy && state->queue.empty() && !state->directError && data_->running) {
            state->busy = true;
            socket = state->socket;
            connection = state->liveConnection;
            if (request.placement)
                request.placement->connection = connection;
            tag = static_cast<uint8_t>(++state->tagCounter);
            path = state->path;
        } else {
            state->queue.push_back(std::move(request));
        }
    }
    if (socket < 0) {
        data_->condition.notify_all();
        return future;
    }
    exchangeDirectly(std::move(request), socket, connection, tag, path, timeout);
    return future;
}

bool RemoteRequester::isConnectionLive(uint64_t connection) const
{
    return connection != 0 && data_->channel.lock()->liveConnection == connection;
}

uint64_t RemoteRequester::writtenOn(RequestPlacement& placement) const
{
    auto state = data_->channel.lock();
    placement.settled = true;
    return placement.connection;
}

void RemoteRequester::exchangeDirectly(RemoteRequest request, int socket, uint64_t connection, uint8_t tag,
                                       const std::string& path, std::chrono::milliseconds timeout)
{
    const ExchangeLink link{socket, data_->kill->readEnd.get(), name_, path};
    const auto wait = std::min(timeout, directReplyWait);
    Optional<RemoteResponse> response;
    try {
        link.send(request.type, request.payload, request.fd.get(), tag);
        // The whole direct wait is the socket's receive time-out: the read waits for the reply
        // itself. A shorter wait for a shorter request time-out is a poll.
        PartialReply reply;
        bool arriving = false;
        if (wait == directReplyWait) {
            reply.headerRead = link.readHeaderWithin(reply.header, directReplyWait);
            arriving = reply.headerRead > 0;
        } else {
            arriving = link.awaitReply(static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
        }
        // A reply that has begun is read on until the request's own time-out at most: a peer
        // that stops partway must not hold the caller for longer.
        if (arriving)
            response = link.receive(tag, reply, request.deadline);
        if (!response) {
            // Still on its way: the messaging thread reads it, and the channel stays busy until
            // then.
            {
                auto state = data_->channel.lock();
                state->handover = std::move(request);
                state->handoverTag = tag;
                state->handoverReply = std::move(reply);
                state->handedOver = true;
            }
            data_->condition.notify_all();
            return;
        }
    } catch (...) {
        const std::string what = CurrentExceptionMessage();
        request.promise.set_exception(std::make_exception_ptr(std::runtime_error(what)));
        {
            auto state = data_->channel.lock();
            state->busy = false;
            state->socket = -1; // no caller uses it again; the messaging thread closes it
            state->liveConnection = 0;
            state->directError = what;
        }
        data_->condition.notify_all();
        return;
    }
    bool queued = false;
    bool first = false;
    {
        auto state = data_->channel.lock();
        state->busy = false;
        queued = !state->queue.empty();
        first = markReplied(*state);
    }
    // Requests that queued behind this exchange go now.
    if (queued)
        data_->condition.notify_all();
    if (first)
        logFirstReply(name_, path);
    response->connection = connection;
    request.promise.set_value(std::move(*response));
}

} // namespace Veyr
