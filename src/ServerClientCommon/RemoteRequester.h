// The client end of the local request/response channel: queues requests, sends them one at a
// time over a Unix-domain socket served by another process, and hands each reply back
// through a future.
#pragma once

#include "ServerClientCommon/MessageFraming.h"
#include "common/Config.h"
#include "common/Exclusive.h"
#include "common/FileDescriptor.h"
#include "common/KillSignal.h"
#include "common/Optional.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>

namespace Veyr {

class AppLifecycleManager;

// One reply. A responder callback sets passFd (borrowed, -1 for none) to send a descriptor
// with the reply; a requester fills receivedFd (owned) when the reply carried one.
struct RemoteResponse {
    std::string payload;
    int32_t passFd = -1;
    FileDescriptor receivedFd;
};

// One queued request. The descriptor is a duplicate owned by the request, so the caller may
// close its own at once.
struct RemoteRequest {
    RemoteRequestType type = RemoteRequestType::Plain;
    std::string payload;
    std::promise<Optional<RemoteResponse>> promise;
    std::chrono::steady_clock::time_point deadline;
    FileDescriptor fd;
};

// Shared by the requester and its two threads, so that it outlives the requester until both
// threads have ended. The running flag is written under the queue's mutex.
struct RemoteRequesterSharedData {
    std::atomic<bool> running{true};
    Exclusive<std::deque<RemoteRequest>> queue;
    std::condition_variable condition;
    // Fired by the requester's destructor: wakes the messaging thread out of any socket wait.
    KillSignalPtr kill = killSignalMake();
};

// Owned by one component; sendRequest may be called from any thread. Its threads are owned and
// joined by the lifecycle manager. Destroying it fails the queued requests (empty results) and
// the one in flight (an exception) at once, so shutdown never waits for a silent server.
class RemoteRequester {
public:
    static constexpr size_t maxQueuedRequests = 10001;
    static constexpr std::chrono::milliseconds reconnectPeriod{500};
    static constexpr std::chrono::milliseconds timeoutScanPeriod{20};

    // The path is fixed for the requester's life ("$VEYR$" is expanded at each attempt).
    RemoteRequester(AppLifecycleManager& alm, std::string name, std::string path);
    // The path is read from the option at each connection attempt.
    RemoteRequester(AppLifecycleManager& alm, std::string name, ConfigOption<std::string> path);
    ~RemoteRequester();
    RemoteRequester(const RemoteRequester&) = delete;
    RemoteRequester& operator=(const RemoteRequester&) = delete;

    // Queues the request and returns at once. The future yields the reply; nothing when the
    // request was still queued at its deadline (or when the requester was destroyed first);
    // or rethrows the error that ended its exchange. Throws "Message too long: <payload>" for
    // payloads over 65535 bytes and "queue full" with 10001 requests queued.
    std::future<Optional<RemoteResponse>> sendRequest(RemoteRequestType type, std::string payload,
                                                      std::chrono::milliseconds timeout);
    // For WithFd, a valid descriptor is duplicated and sent after the payload.
    std::future<Optional<RemoteResponse>> sendRequest(RemoteRequestType type, std::string payload,
                                                      std::chrono::milliseconds timeout, const FileDescriptor& fd);

private:
    RemoteRequester(AppLifecycleManager& alm, std::string name, ConfigOption<std::string> option, std::string path,
                    bool useOption);

    std::string name_;
    std::shared_ptr<RemoteRequesterSharedData> data_;
};

// Replaces the first "$VEYR$" with the per-user data directory (created when missing); warns
// about an empty or relative result. Never throws for those.
void replaceRemoteVars(std::string& path);
// The same expansion without the warnings, for a caller that only looks at the result.
std::string expandRemoteVars(std::string path);

} // namespace Veyr
