// The server end of the local request/response channel: listens on a Unix-domain socket and
// answers every framed request of every client through one installed callback.
#pragma once

#include "common/CxxStandard.h"

#include "ServerClientCommon/RemoteRequester.h"
#include "common/Config.h"
#include "common/Exported.h"
#include "common/FileDescriptor.h"
#include "common/MemBuf.h"
#include "common/Optional.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veyr {

class AppLifecycleManager;
class SocketManager;

using RemoteResponderCallback = std::function<RemoteResponse(MemBuf<unsigned char const>, FileDescriptor)>;

// Shared by a responder and all its threads. The mutex guards the callback and orders it with
// the running flag; the callback runs with it held, so callbacks never overlap.
struct VEYR_EXPORT RemoteResponderSharedData {
    RemoteResponderSharedData();

    // Waits for a callback while none is installed; nothing once the responder is stopping.
    // The descriptor passes to the callback.
    Optional<RemoteResponse> invokeCallback(MemBuf<unsigned char const> payload, FileDescriptor fd);
    // Clears the running flag, drops the callback and wakes every thread for good.
    void sendKillSignalToAllThreads();

    std::mutex mutex;
    RemoteResponderCallback callback;
    std::atomic<bool> running{true};
    std::condition_variable condition;
    FileDescriptor killRead;
    FileDescriptor killWrite;
    // Clients being served; only the accept thread adds one, each client thread takes itself
    // off when it ends.
    std::atomic<size_t> clients{0};
    // A client thread whose client has gone waits a little for the next one, which the accept
    // thread hands over here rather than starting a thread: starting one took longer than a
    // whole render-texture import. Guarded by idleMutex.
    std::mutex idleMutex;
    std::condition_variable idleCondition;
    size_t idleThreads = 0;
    std::deque<std::shared_ptr<SocketManager>> handedOver;
    // Every client connection counted in `clients`, so that the accept thread can find the one
    // idle longest when all places are taken. The accept thread adds a connection; its client
    // thread takes it off before closing the socket, so a connection listed here is open.
    // Guarded by connectionsMutex.
    std::mutex connectionsMutex;
    std::vector<std::shared_ptr<SocketManager>> connections;
};

// Owns one socket (the listening one, or one client's) for the thread that serves it. A
// client's also carries whether the connection waits for its client or is being answered,
// which its thread sets and the accept thread reads.
class VEYR_EXPORT SocketManager {
public:
    explicit SocketManager(FileDescriptor socket);
    const FileDescriptor& socket() const { return socket_; }
    // Waits, without a time limit, until the socket or the kill pipe is readable; returns the
    // ready count. Throws "poll: <error>".
    int sleepUntilSomethingHappens(const FileDescriptor& killRead) const;

    // Client thread: a whole request has come and is answered now; false when the accept
    // thread has already closed the connection for another client (the request is dropped).
    bool beginAnswer();
    // Client thread: the reply is made, the connection waits for its client from now.
    void endAnswer();
    // The steady-clock time in nanoseconds since which the connection has waited for its
    // client (to send the rest of a request, or to read a reply, counts as waiting); negative
    // while a request is being answered or once closed for another.
    int64_t idleSince() const { return state_.load(std::memory_order_acquire); }
    // Accept thread: shuts the connection down if it has waited since `since` and no request
    // has been taken since; false otherwise. The caller keeps the socket open meanwhile.
    bool closeForAnother(int64_t since);

private:
    FileDescriptor socket_;
    std::atomic<int64_t> state_;
};

// Which clients a responder serves, judged by the peer credentials of each connection.
enum class RemoteClients {
    AnyUser,
    // Our own effective user and root; a responder that hands out descriptors of our memory
    // serves nobody else, whatever the permissions of its socket file.
    SameUserOrRoot,
};

// Held by its one user; not copyable, movable. Its threads are owned by the lifecycle manager.
// Destruction removes the socket file and stops every thread; a client thread busy in the
// callback finishes that request first.
class VEYR_EXPORT RemoteResponder {
public:
    // Each client costs a thread. With all places taken, a new connection takes the place of
    // the connection idle longest, if that has waited for its client longer than idleBound;
    // otherwise it is closed at once, unread.
    static constexpr size_t maxClients = 16;
    static constexpr std::chrono::seconds idleBound{1};

    // Listens on the configured path ("$VEYR$" expanded; a directory, or a path ending in '/',
    // gets a fresh UUID-named socket inside it, created with mode 0700). Nothing when a live
    // server already listens there; every other failure throws. A client that `clients` does
    // not admit is logged at Error and disconnected before anything is read from it.
    static Optional<RemoteResponder> make(AppLifecycleManager& alm, ConfigOption<std::string> path,
                                          RemoteClients clients = RemoteClients::AnyUser);

    RemoteResponder(std::string path, std::shared_ptr<RemoteResponderSharedData> data);
    ~RemoteResponder();
    RemoteResponder(RemoteResponder&& other) noexcept;
    RemoteResponder& operator=(RemoteResponder&& other) noexcept;
    RemoteResponder(const RemoteResponder&) = delete;
    RemoteResponder& operator=(const RemoteResponder&) = delete;

    // Replaces the callback and releases clients waiting for one. Throws for an empty function
    // or a moved-from responder.
    void setCallback(const RemoteResponderCallback& callback);
    // A reference, so that a caller writing the path every frame copies it without allocating.
    const std::string& port() const { return path_; }

private:
    void release();

    std::string path_;
    std::shared_ptr<RemoteResponderSharedData> data_;
};

// "<directory>/<uuid>" after making sure the directory exists. Throws for an empty or
// relative directory.
VEYR_EXPORT std::string generateUniquePath(const std::string& directory);
// Creates the directory and its missing parents (mode 0700); an empty path does nothing.
// Throws "Path already exists and is not a directory: <path>".
VEYR_EXPORT void ensureDirectory(const std::string& path);
VEYR_EXPORT void ensureDirectory(const boost::filesystem::path& path);
VEYR_EXPORT bool isDirectory(const std::string& path);

} // namespace Veyr
