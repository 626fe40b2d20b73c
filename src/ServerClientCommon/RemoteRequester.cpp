// The requester's queue, its messaging thread (connect, exchange, reconnect) and its time-out
// thread (expire requests that waited too long in the queue).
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
#include <sys/un.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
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
        if (replied_)
            Log(LogLevel::Debug) << "RemoteRequester(" << name_ << ") disconnected from " << path_;
        replied_ = false;
        connected_ = false;

        std::string path = useOption_ ? option_.get() : fixedPath_;
        replaceRemoteVars(path);
        if (firstAttempt || path != path_) {
            path_ = path;
            Log(LogLevel::Debug) << "RemoteRequester(" << name_ << ") will attempt to connect to " << path_;
        }

        // Non-blocking, so that every wait on the server is a poll that the kill signal ends.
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
        Log(LogLevel::Debug) << "RemoteRequester(" << name_ << ") established a connection to: " << path_;
        connected_ = true;
        tagCounter_ = 0;

        for (;;) {
            RemoteRequest request;
            {
                auto queue = data_->queue.lock();
                while (queue->empty()) {
                    if (!data_->running)
                        return true;
                    data_->condition.wait(queue.uniqueLock());
                }
                request = std::move(queue->front());
                queue->pop_front();
            }
            try {
                request.promise.set_value(exchange(request));
            } catch (...) {
                // The caller gets an exception object of its own: this thread still reads the
                // one in flight to log it.
                request.promise.set_exception(std::make_exception_ptr(std::runtime_error(CurrentExceptionMessage())));
                throw;
            }
        }
    }

    // A fired kill signal is the requester's destruction, reported as such.
    [[noreturn]] void fail(const std::string& what, const SysErr& e)
    {
        if (e.is(ECANCELED))
            Details::ThrowStream("RemoteRequester(") << name_ << ") stopped while exchanging with " << path_;
        Details::ThrowStream(what) << e;
    }

    RemoteResponse exchange(const RemoteRequest& request)
    {
        const uint8_t tag = static_cast<uint8_t>(++tagCounter_);
        const int fd = socket_.get();
        if (SysErr e = sendFramed(fd, {request.type, tag, request.payload.size()},
                                  MemBuf<void const>(request.payload.data(), request.payload.size()), killFd()))
            fail("Unable to send request to server " + path_ + ": ", e);
        if (request.type == RemoteRequestType::WithFd && request.fd.valid())
            if (SysErr e = doSendFd(fd, request.fd.get(), killFd()))
                fail("Failed to send message: ", e);

        // The reply is not there yet: wait first rather than try a read bound to fail.
        SysVal<bool> ready = waitForSocket(fd, POLLIN, killFd());
        if (ready.err || !ready.value)
            fail("Socket error: ", ready.err ? ready.err : SysErr::fromErrno(ECANCELED));
        unsigned char header[Details::headerSize];
        if (SysErr e = socketReadAll(fd, MemBuf<void>(header, sizeof header), killFd()))
            fail("Socket error: ", e);
        Details::HeaderInfo info = parseHeader(MemBuf<unsigned char const>(header, sizeof header)).value();
        if (info.tag != tag)
            Details::ThrowStream("Invalid tag returned: ") << info.tag << ", expected: " << tag;

        RemoteResponse response;
        if (info.length > 0) {
            if (buffer_.size() < info.length)
                buffer_.resize(info.length);
            if (SysErr e = socketReadAll(fd, MemBuf<void>(buffer_.data(), info.length), killFd()))
                fail("Socket error (body): ", e);
            response.payload.assign(buffer_.data(), info.length);
        }
        if (info.type == RemoteRequestType::WithFd) {
            auto received = doRecvFd(fd, killFd());
            if (received.err.is(ECANCELED))
                fail("", received.err);
            response.receivedFd = std::move(received.value);
        }
        if (!replied_)
            Log(LogLevel::Debug) << "RemoteRequester(" << name_ << ") connected to " << path_;
        replied_ = true;
        return response;
    }

    std::shared_ptr<RemoteRequesterSharedData> data_;
    std::string name_;
    ConfigOption<std::string> option_;
    std::string fixedPath_;
    bool useOption_;

    std::string path_;
    FileDescriptor socket_;
    std::vector<char> buffer_; // only grows, kept across exchanges
    unsigned tagCounter_ = 0;
    bool replied_ = false;
    bool connected_ = false;
};

void timeoutThread(std::shared_ptr<RemoteRequesterSharedData> data, std::string name)
{
    try {
        for (;;) {
            std::this_thread::sleep_for(RemoteRequester::timeoutScanPeriod);
            std::vector<RemoteRequest> expired;
            {
                auto queue = data->queue.lock();
                const auto now = Clock::now();
                for (auto it = queue->begin(); it != queue->end();) {
                    if (it->deadline <= now) {
                        expired.push_back(std::move(*it));
                        it = queue->erase(it);
                    } else {
                        ++it;
                    }
                }
                // Satisfied under the lock, so that a request is either sent or expired.
                for (auto& request : expired)
                    request.promise.set_value(Optional<RemoteResponse>());
                while (queue->empty()) {
                    if (!data->running)
                        return;
                    data->condition.wait(queue.uniqueLock());
                }
            }
        }
    } catch (...) {
        LogFatalException("RemoteRequester(" + name + ") timeout thread");
    }
}

} // namespace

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
    std::deque<RemoteRequest> dropped;
    {
        auto queue = data_->queue.lock();
        data_->running = false;
        dropped.swap(*queue);
        // Never sent: the same answer as a request whose deadline passed in the queue.
        for (auto& request : dropped)
            request.promise.set_value(Optional<RemoteResponse>());
    }
    data_->condition.notify_all();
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

    std::future<Optional<RemoteResponse>> future;
    {
        auto queue = data_->queue.lock();
        if (queue->size() >= maxQueuedRequests)
            Details::ThrowStream("queue full");
        queue->emplace_back();
        RemoteRequest& request = queue->back();
        request.type = type;
        request.payload = std::move(payload);
        request.deadline = Clock::now() + timeout;
        request.fd = std::move(own);
        future = request.promise.get_future();
    }
    data_->condition.notify_all();
    return future;
}

} // namespace Veyr
