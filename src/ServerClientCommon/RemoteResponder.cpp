// The responder's listening socket, its accept thread and one thread per client (at most
// maxClients at once, a connection idle too long giving its place to a new one).
#include "ServerClientCommon/RemoteResponder.h"

#include "common/AppLifecycleManager.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/NamedThread.h"
#include "common/RetryOnEintr.h"
#include "common/ThrowStream.h"
#include "common/UUID.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Veyr {

namespace {

constexpr int listenBacklog = 5;
constexpr size_t maxSocketPath = sizeof(sockaddr_un::sun_path); // 108
// Descriptor exhaustion and the like pass; they are waited out instead of ending the process.
constexpr std::chrono::milliseconds acceptRetryPause{100};
// How long a client thread whose client has gone waits for the next one before it ends.
constexpr std::chrono::seconds idleThreadLinger{1};

// The states of a client connection that are not a time it has waited since.
constexpr int64_t answering = -1;
constexpr int64_t closedForAnother = -2;

int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sockaddr_un unixAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

FileDescriptor makeSocket(int extraFlags)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extraFlags, 0);
    if (fd < 0) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("Unable to create a unix domain socket: ") << e;
    }
    return FileDescriptor(fd);
}

bool isSocketFile(const std::string& path)
{
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Exactly the buffer's size from a non-blocking client socket. End of stream and the kill
// signal end the read quietly; other errors are logged.
bool readOrBail(const SocketManager& client, const RemoteResponderSharedData& data, MemBuf<void> buffer)
{
    SysErr e = socketReadAll(client.socket().get(), buffer, data.killRead.get());
    if (!e)
        return true;
    if (!e.is(EPIPE) && !e.is(ECANCELED))
        Log(LogLevel::Error) << "RemoteResponder read error: " << e;
    return false;
}

// One client: read a request, answer it, until the client goes or the responder stops.
void serveClient(const std::shared_ptr<RemoteResponderSharedData>& data, const std::shared_ptr<SocketManager>& client)
{
    try {
        Log(LogLevel::Debug) << "Starting client connection thread";
        const int socket = client->socket().get();
        const int killFd = data->killRead.get();
        std::vector<unsigned char> payload;
        while (data->running) {
            client->sleepUntilSomethingHappens(data->killRead);
            if (!data->running)
                break;
            unsigned char header[Details::headerSize];
            if (!readOrBail(*client, *data, MemBuf<void>(header, sizeof header)))
                break;
            auto info = parseHeader(MemBuf<unsigned char const>(header, sizeof header));
            if (!info)
                Details::ThrowStream("Failed to parse message header");
            payload.resize(info->length);
            if (!readOrBail(*client, *data, MemBuf<void>(payload.data(), payload.size())))
                break;
            FileDescriptor received;
            if (info->type == RemoteRequestType::WithFd) {
                auto got = doRecvFd(socket, killFd);
                if (got.err.is(ECANCELED))
                    break;
                received = std::move(got.value);
            }
            if (!client->beginAnswer())
                break; // its place went to another client
            Optional<RemoteResponse> response =
                data->invokeCallback(MemBuf<unsigned char const>(payload.data(), payload.size()), std::move(received));
            if (!response)
                break;
            // The reply waits for the client to read it, which is waiting for the client too: a
            // client that never reads its replies holds no place for good.
            client->endAnswer();
            // The length field holds 16 bits: a longer reply would arrive cut and desynchronise
            // the stream, so it is refused and the connection closed.
            if (response->payload.size() > Details::maxPayloadSize) {
                Log(LogLevel::Error) << "RemoteResponder reply too long: "
                                     << static_cast<unsigned long long>(response->payload.size())
                                     << " bytes, closing the client connection";
                return;
            }
            const bool withFd = response->passFd >= 0;
            Details::HeaderInfo reply{withFd ? RemoteRequestType::WithFd : RemoteRequestType::Plain, info->tag,
                                      response->payload.size()};
            SysErr e = sendFramed(socket, reply, MemBuf<void const>(response->payload.data(), response->payload.size()),
                                  killFd);
            if (e.is(EPIPE) || e.is(ECONNRESET)) {
                Log(LogLevel::Debug) << "RemoteResponder client disconnected";
                return;
            }
            if (e.is(ECANCELED))
                return;
            if (e)
                Details::ThrowStream("RemoteResponder write error: ") << e;
            if (withFd) {
                SysErr sent = doSendFd(socket, response->passFd, killFd);
                if (sent.is(ECANCELED))
                    return;
                if (sent)
                    Details::ThrowStream("Failed to send message: ") << sent;
            }
        }
        Log(LogLevel::Debug) << "Client connection threading exiting gracefully";
    } catch (...) {
        Log(LogLevel::Error) << "Error in client responder thread: " << CurrentExceptionMessage();
    }
}

// The next client handed over to this idle thread; null when none came within the linger time
// or the responder is stopping.
std::shared_ptr<SocketManager> awaitNextClient(RemoteResponderSharedData& data)
{
    std::unique_lock<std::mutex> lock(data.idleMutex);
    ++data.idleThreads;
    data.idleCondition.wait_for(lock, idleThreadLinger, [&] { return !data.handedOver.empty() || !data.running; });
    --data.idleThreads;
    if (data.handedOver.empty() || !data.running)
        return nullptr;
    std::shared_ptr<SocketManager> client = std::move(data.handedOver.front());
    data.handedOver.pop_front();
    return client;
}

// Takes a connection off the list the accept thread looks for idle ones in.
void forgetConnection(RemoteResponderSharedData& data, const SocketManager* client)
{
    std::lock_guard<std::mutex> lock(data.connectionsMutex);
    auto& list = data.connections;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& c) { return c.get() == client; }),
               list.end());
}

// One thread "RemoteResponder": its client, then each client handed over to it while it
// waited idle. The connection leaves the list before its socket closes, so the accept thread
// never shuts down a number that may by then name another file; the place is given back once
// the socket has closed, so the count never falls short of the connections open.
void clientThread(std::shared_ptr<RemoteResponderSharedData> data, std::shared_ptr<SocketManager> client)
{
    while (client) {
        serveClient(data, client);
        forgetConnection(*data, client.get());
        client.reset();
        data->clients.fetch_sub(1);
        client = awaitNextClient(*data);
    }
}

// With every place taken: shuts down the connection that has waited longest for its client,
// if that is longer than the bound, and says whether a place is being freed. Its thread sees
// the end of stream and gives the place back; the new client is served meanwhile, so the count
// may pass the limit by the connections still closing, each of which ends without answering.
bool closeLongestIdle(RemoteResponderSharedData& data)
{
    std::lock_guard<std::mutex> lock(data.connectionsMutex);
    const int64_t latest = steadyNanos() - std::chrono::nanoseconds(RemoteResponder::idleBound).count();
    for (;;) {
        SocketManager* oldest = nullptr;
        int64_t oldestSince = 0;
        for (const auto& c : data.connections) {
            const int64_t since = c->idleSince();
            if (since >= 0 && since < latest && (!oldest || since < oldestSince)) {
                oldest = c.get();
                oldestSince = since;
            }
        }
        if (!oldest)
            return false;
        if (oldest->closeForAnother(oldestSince))
            return true;
        // Its client's request came in the meantime: that connection is busy now.
    }
}

// Gives the client to a thread waiting idle; false when every idle thread already has one.
bool handToIdleThread(RemoteResponderSharedData& data, std::shared_ptr<SocketManager>& client)
{
    {
        std::lock_guard<std::mutex> lock(data.idleMutex);
        if (data.idleThreads <= data.handedOver.size())
            return false;
        data.handedOver.push_back(std::move(client));
    }
    data.idleCondition.notify_one();
    return true;
}

// Judged by the credentials the kernel recorded when the client connected, which the client
// cannot forge, rather than by the socket file's permissions, which anyone may loosen.
bool clientAllowed(int client, RemoteClients clients)
{
    if (clients == RemoteClients::AnyUser)
        return true;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        SysErr e = SysErr::getLastError();
        Log(LogLevel::Error) << "RemoteResponder unable to read client credentials, refusing the client: " << e;
        return false;
    }
    if (peer.uid == ::geteuid() || peer.uid == 0)
        return true;
    Log(LogLevel::Error) << "RemoteResponder refused a client of uid " << static_cast<unsigned>(peer.uid)
                         << ", pid " << static_cast<int>(peer.pid);
    return false;
}

void listenForConnections(AppLifecycleManager& alm, std::shared_ptr<RemoteResponderSharedData> data,
                          std::shared_ptr<SocketManager> listener, RemoteClients clients, std::string path)
{
    try {
        const int socket = listener->socket().get();
        bool warnedFull = false;
        while (data->running) {
            listener->sleepUntilSomethingHappens(data->killRead);
            sockaddr_un peer{};
            socklen_t peerLength = sizeof peer;
            int client = ::accept4(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                SysErr e = SysErr::getLastError();
                if (e.is(EAGAIN) || e.is(EWOULDBLOCK) || e.is(EINTR) || e.is(ECONNABORTED) || e.is(EPROTO))
                    continue;
                if (e.is(EMFILE) || e.is(ENFILE) || e.is(ENOBUFS) || e.is(ENOMEM)) {
                    // The pending client stays in the backlog and the socket stays readable:
                    // wait a little (or for the kill signal) instead of spinning.
                    Log(LogLevel::Error) << "Unable to accept client: " << e;
                    pollfd p{data->killRead.get(), POLLIN, 0};
                    ::poll(&p, 1, static_cast<int>(acceptRetryPause.count()));
                    continue;
                }
                Details::ThrowStream("Unable to accept client: ") << e;
            }
            Log(LogLevel::Debug) << "RemoteResponder accepted a connect request, addrlen: "
                                 << static_cast<unsigned>(peerLength) << ", sock: " << socket;
            FileDescriptor accepted(client);
            // Only this thread adds clients, so the count cannot pass the limit between the
            // test and the addition (other than by connections closed for a new one).
            if (data->clients.load() >= RemoteResponder::maxClients) {
                if (!std::exchange(warnedFull, true))
                    Log(LogLevel::Warning) << "RemoteResponder at " << path << " serves at most "
                                           << static_cast<unsigned>(RemoteResponder::maxClients)
                                           << " clients at once, closing further ones";
                // A client of another user takes no place, whatever it finds.
                if (!clientAllowed(accepted.get(), clients) || !closeLongestIdle(*data))
                    continue; // closed unread
            } else if (!clientAllowed(accepted.get(), clients)) {
                continue; // closed unread: no reply, no descriptor
            }
            auto clientSocket = std::make_shared<SocketManager>(std::move(accepted));
            data->clients.fetch_add(1);
            {
                std::lock_guard<std::mutex> lock(data->connectionsMutex);
                data->connections.push_back(clientSocket);
            }
            if (handToIdleThread(*data, clientSocket))
                continue;
            try {
                alm.ensureThreadExit(makeNamedThread("RemoteResponder", clientThread, data, clientSocket));
            } catch (...) {
                forgetConnection(*data, clientSocket.get());
                data->clients.fetch_sub(1);
                // No thread for this client: it is turned away, the others are still served.
                Log(LogLevel::Error) << "RemoteResponder unable to serve client: " << CurrentExceptionMessage();
            }
        }
        Log(LogLevel::Debug) << "RemoteResponder connection thread exiting gracefully";
    } catch (...) {
        LogFatalException("listenForConnections");
    }
}

} // namespace

RemoteResponderSharedData::RemoteResponderSharedData()
{
    auto ends = pipe();
    killRead = std::move(ends.first);
    killWrite = std::move(ends.second);
    killRead.addFlags(O_NONBLOCK);
    killWrite.addFlags(O_NONBLOCK);
}

Optional<RemoteResponse> RemoteResponderSharedData::invokeCallback(MemBuf<unsigned char const> payload, FileDescriptor fd)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!running)
            return {};
        if (callback)
            return callback(payload, std::move(fd));
        condition.wait(lock);
    }
}

void RemoteResponderSharedData::sendKillSignalToAllThreads()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
        callback = nullptr;
    }
    condition.notify_all();
    // Taken once after the flag has cleared, so that no idle thread misses the wake-up.
    {
        std::lock_guard<std::mutex> idle(idleMutex);
    }
    idleCondition.notify_all();
    // Never read back: the pipe stays readable and every later poll on it returns at once.
    const char byte = 'a';
    if (::write(killWrite.get(), &byte, 1) != 1) {
        SysErr e = SysErr::getLastError();
        Log(LogLevel::Error) << "Remote responder unable to write exit signal to pipe: " << e;
    }
}

SocketManager::SocketManager(FileDescriptor socket) : socket_(std::move(socket)), state_(steadyNanos()) {}

bool SocketManager::beginAnswer()
{
    int64_t since = state_.load(std::memory_order_acquire);
    // Only the accept thread changes a waiting state, and only to closedForAnother.
    return since >= 0 && state_.compare_exchange_strong(since, answering, std::memory_order_acq_rel);
}

void SocketManager::endAnswer() { state_.store(steadyNanos(), std::memory_order_release); }

bool SocketManager::closeForAnother(int64_t since)
{
    if (!state_.compare_exchange_strong(since, closedForAnother, std::memory_order_acq_rel))
        return false;
    // Wakes its thread from poll or a read with the end of stream, and tells the client.
    ::shutdown(socket_.get(), SHUT_RDWR);
    return true;
}

int SocketManager::sleepUntilSomethingHappens(const FileDescriptor& killRead) const
{
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {killRead.get(), POLLIN, 0}};
    int count = retryOnEintr([&] { return ::poll(fds, 2, -1); });
    if (count < 0) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("poll: ") << e;
    }
    return count;
}

Optional<RemoteResponder> RemoteResponder::make(AppLifecycleManager& alm, ConfigOption<std::string> option,
                                                RemoteClients clients)
{
    auto data = std::make_shared<RemoteResponderSharedData>();
    FileDescriptor listening = makeSocket(SOCK_NONBLOCK);

    std::string path = option.get();
    if (path.empty())
        Details::ThrowStream("RemotePortConfig must contain non-empty string");
    replaceRemoteVars(path);
    if (path.back() == '/' || isDirectory(path))
        path = generateUniquePath(path);
    if (path.size() > maxSocketPath)
        Details::ThrowStream("Domain docket name too long: ") << path;

    sockaddr_un address = unixAddress(path);
    if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        SysErr e = SysErr::getLastError();
        if (!e.is(EADDRINUSE))
            Details::ThrowStream("Unable to bind to unix domain socket ") << path << ": " << e;
        Log(LogLevel::Debug) << "RemoteResponder socket at " << path << " already exists, testing....";
        // Only a socket file is ever replaced: whatever else sits at the path stays.
        if (!isSocketFile(path))
            Details::ThrowStream("Path already exists and is not a socket: ") << path;
        FileDescriptor probe = makeSocket(SOCK_NONBLOCK);
        if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            Log(LogLevel::Warning) << "Socket at: " << path
                                   << " appears to be used by another process. Is there another instance of this program running?";
            return {};
        }
        SysErr c = SysErr::getLastError();
        if (c.is(EAGAIN)) {
            // A live server whose backlog is full.
            Log(LogLevel::Warning) << "Socket at: " << path
                                   << " appears to be used by another process. Is there another instance of this program running?";
            return {};
        }
        if (!c.is(ECONNREFUSED))
            Details::ThrowStream("Unexpected failure to connect to socket at ") << c;
        Log(LogLevel::Debug) << "RemoteResponder socket at " << path << " is stale, will attempt to recreate it";
        probe.reset();
        if (::unlink(path.c_str()) != 0) {
            SysErr u = SysErr::getLastError();
            Details::ThrowStream("Failed to unlink socket: ") << u;
        }
        if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            SysErr b = SysErr::getLastError();
            Details::ThrowStream("Unable to bind to unix domain socket ") << path << ": " << b;
        }
    }
    // Listening before make returns: a client that connects right after must not be refused.
    if (::listen(listening.get(), listenBacklog) != 0) {
        SysErr e = SysErr::getLastError();
        ::unlink(path.c_str());
        Details::ThrowStream("Listen error: ") << e;
    }
    Log(LogLevel::Debug) << "RemoteResponder listening on socket: " << listening.get() << ", path: " << path;

    auto listener = std::make_shared<SocketManager>(std::move(listening));
    try {
        alm.ensureThreadExit(makeNamedThread("RemoteResponderConnectionThread", listenForConnections, std::ref(alm),
                                             data, listener, clients, path));
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    return RemoteResponder(std::move(path), std::move(data));
}

RemoteResponder::RemoteResponder(std::string path, std::shared_ptr<RemoteResponderSharedData> data)
    : path_(std::move(path)), data_(std::move(data))
{
}

RemoteResponder::~RemoteResponder() { release(); }

RemoteResponder::RemoteResponder(RemoteResponder&& other) noexcept
    : path_(std::move(other.path_)), data_(std::move(other.data_))
{
    other.path_.clear();
}

RemoteResponder& RemoteResponder::operator=(RemoteResponder&& other) noexcept
{
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        data_ = std::move(other.data_);
        other.path_.clear();
    }
    return *this;
}

void RemoteResponder::release()
{
    // The file goes first, so that no new client finds the path; only a socket is removed.
    if (!path_.empty() && isSocketFile(path_) && ::unlink(path_.c_str()) != 0) {
        SysErr e = SysErr::getLastError();
        Log(LogLevel::Error) << "unlink(" << path_ << "): " << e;
    }
    path_.clear();
    if (data_)
        data_->sendKillSignalToAllThreads();
    data_.reset();
}

void RemoteResponder::setCallback(const RemoteResponderCallback& callback)
{
    if (!callback)
        Details::ThrowStream("RemoteResponder::setCallback with invalid func");
    if (!data_)
        Details::ThrowStream("RemoteResponder::setCallback on invalid object");
    RemoteResponderCallback old;
    {
        std::lock_guard<std::mutex> lock(data_->mutex);
        old = std::exchange(data_->callback, callback);
    }
    data_->condition.notify_all();
}

bool isDirectory(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void ensureDirectory(const std::string& path)
{
    if (path.empty())
        return;
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode))
            Details::ThrowStream("Path already exists and is not a directory: ") << path;
        return;
    }
    // Parents first, each private to the user: the directory holds sockets that hand out
    // descriptors.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    auto slash = trimmed.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        ensureDirectory(trimmed.substr(0, slash));
    if (::mkdir(trimmed.c_str(), 0700) != 0) {
        SysErr e = SysErr::getLastError();
        if (!e.is(EEXIST))
            Details::ThrowStream("Unable to create directory ") << path << ": " << e;
        if (!isDirectory(trimmed))
            Details::ThrowStream("Path already exists and is not a directory: ") << path;
    }
}

void ensureDirectory(const boost::filesystem::path& path) { ensureDirectory(path.string()); }

std::string generateUniquePath(const std::string& directory)
{
    if (directory.empty())
        Details::ThrowStream("Directory path must not be an empty string");
    if (directory[0] != '/')
        Details::ThrowStream("Directory path must be an absolute path");
    ensureDirectory(directory);
    std::string path = directory;
    if (path.back() != '/')
        path += '/';
    return path + toString(generateUUID(), false);
}

} // namespace Veyr
