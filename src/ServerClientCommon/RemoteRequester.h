// The client end of the local request/response channel: sends requests one at a time over a
// Unix-domain socket served by another process, and hands each reply back through a future.
#pragma once

#include "common/CxxStandard.h"

#include "ServerClientCommon/MessageFraming.h"
#include "common/Config.h"
#include "common/Exclusive.h"
#include "common/Exported.h"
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
struct VEYR_EXPORT RemoteResponse {
    std::string payload;
    int32_t passFd = -1;
    FileDescriptor receivedFd;
    // A requester's reply: the number of the connection it came on, which is the one the
    // request was written on (see RemoteRequester::isConnectionLive).
    uint64_t connection = 0;
};

// Where a request went, for a caller that must know it whatever became of the reply: the number
// of the connection it was written on (see RemoteRequester::isConnectionLive), 0 while it has
// not been. Kept under the channel's lock and read through RemoteRequester::writtenOn, after
// which a request not yet written never is.
struct VEYR_EXPORT RequestPlacement {
    uint64_t connection = 0;
    bool settled = false;
};

// One queued request. The descriptor is a duplicate owned by the request, so the caller may
// close its own at once.
struct VEYR_EXPORT RemoteRequest {
    RemoteRequestType type = RemoteRequestType::Plain;
    std::string payload;
    std::promise<Optional<RemoteResponse>> promise;
    std::chrono::steady_clock::time_point deadline;
    FileDescriptor fd;
    // Set by whoever takes the request for writing, when the caller asked where it went.
    std::shared_ptr<RequestPlacement> placement;
};

// A reply as far as it has been read: the header's bytes, then the payload once the header has
// been checked. A caller whose read ran out of time hands it over in this state, so that the
// messaging thread reads on from where the caller stopped.
struct VEYR_EXPORT PartialReply {
    unsigned char header[Details::headerSize] = {};
    size_t headerRead = 0;
    bool headerChecked = false;
    RemoteRequestType type = RemoteRequestType::Plain;
    std::string payload;
    size_t payloadRead = 0;
};

// The channel as the messaging thread and the callers that exchange on it directly see it.
struct VEYR_EXPORT RemoteChannelState {
    std::deque<RemoteRequest> queue;
    // The connected socket, -1 when there is none. Owned by the messaging thread, which closes
    // it only while no caller is busy on it.
    int socket = -1;
    std::string path;
    // Connections made so far; each one made takes the next number.
    uint64_t connections = 0;
    // The number of the connection requests go out on, 0 while there is none. Cleared as soon as
    // an exchange on it fails: before that exchange's caller learns of it, and before the
    // messaging thread closes the socket.
    uint64_t liveConnection = 0;
    // One exchange at a time: set by whoever writes a request until its reply has been read or
    // handed over.
    bool busy = false;
    unsigned tagCounter = 0;
    bool replied = false;
    // A caller whose reply did not come within its direct wait, or did not end within the
    // request's time-out once it had begun, leaves the rest of the exchange to the messaging
    // thread (busy stays set), with what it had read of the reply.
    bool handedOver = false;
    RemoteRequest handover;
    uint8_t handoverTag = 0;
    PartialReply handoverReply;
    // A caller's exchange failed: the messaging thread reports it and drops the connection.
    Optional<std::string> directError;
};

// Shared by the requester and its two threads, so that it outlives the requester until both
// threads have ended. The running flag is written under the state's mutex.
struct VEYR_EXPORT RemoteRequesterSharedData {
    std::atomic<bool> running{true};
    Exclusive<RemoteChannelState> channel;
    std::condition_variable condition;
    // Fired by the requester's destructor: wakes the messaging thread out of any socket wait.
    KillSignalPtr kill = killSignalMake();
};

// Owned by one component; sendRequest may be called from any thread. On a connected, idle
// channel with nothing queued the caller exchanges itself, without a thread hand-off; otherwise
// the messaging thread sends the queued requests in order. Its threads are owned and joined by
// the lifecycle manager. Destroying it fails the queued requests (empty results) and
// the one in flight (an exception) at once, so shutdown never waits for a silent server. A
// caller that has begun to read its reply reads on at most until the request's time-out.
class VEYR_EXPORT RemoteRequester {
public:
    static constexpr size_t maxQueuedRequests = 10001;
    static constexpr std::chrono::milliseconds reconnectPeriod{500};
    static constexpr std::chrono::milliseconds timeoutScanPeriod{20};
    // The longest a caller that sent its own request waits for the reply before sendRequest
    // returns and the messaging thread waits on (never longer than the request's time-out).
    static constexpr std::chrono::milliseconds directReplyWait{20};

    // The path is fixed for the requester's life ("$VEYR$" is expanded at each attempt).
    RemoteRequester(AppLifecycleManager& alm, std::string name, std::string path);
    // The path is read from the option at each connection attempt.
    RemoteRequester(AppLifecycleManager& alm, std::string name, ConfigOption<std::string> path);
    ~RemoteRequester();
    RemoteRequester(const RemoteRequester&) = delete;
    RemoteRequester& operator=(const RemoteRequester&) = delete;

    // Queues the request and returns at once, or sends it on an idle channel and returns once the
    // reply has come or the direct wait has passed. The future yields the reply; nothing when the
    // request was still queued at its deadline (or when the requester was destroyed first);
    // or rethrows the error that ended its exchange. Throws "Message too long: <payload>" for
    // payloads over 65535 bytes and "queue full" with 10001 requests queued.
    std::future<Optional<RemoteResponse>> sendRequest(RemoteRequestType type, std::string payload,
                                                      std::chrono::milliseconds timeout);
    // For WithFd, a valid descriptor is duplicated and sent after the payload.
    std::future<Optional<RemoteResponse>> sendRequest(RemoteRequestType type, std::string payload,
                                                      std::chrono::milliseconds timeout, const FileDescriptor& fd);
    // Records in the placement the connection the request is written on (see writtenOn).
    std::future<Optional<RemoteResponse>> sendRequest(RemoteRequestType type, std::string payload,
                                                      std::chrono::milliseconds timeout, const FileDescriptor& fd,
                                                      std::shared_ptr<RequestPlacement> placement);

    // The number of the connection a request sent with the placement was written on, 0 when it
    // was not: a caller done waiting asks, and the request, if still queued, is then never
    // written (its future yields nothing), so the answer holds for good. Any thread.
    uint64_t writtenOn(RequestPlacement& placement) const;

    // What the destructor does, for an owner that must end every wait on the channel before it
    // can let go of the requester (a thread of its own may be inside an exchange): fails the
    // queued requests and the one in flight at once, and from then on every request at once
    // with an empty result. Any thread; calling it again changes nothing.
    void stop();

    // Whether the connection with that number (a reply's RemoteResponse::connection) is still
    // the one requests go out on: false once it has failed or closed, for good. Any thread.
    bool isConnectionLive(uint64_t connection) const;

private:
    RemoteRequester(AppLifecycleManager& alm, std::string name, ConfigOption<std::string> option, std::string path,
                    bool useOption);
    // The caller's own exchange on the channel it has marked busy.
    void exchangeDirectly(RemoteRequest request, int socket, uint64_t connection, uint8_t tag,
                          const std::string& path, std::chrono::milliseconds timeout);

    std::string name_;
    std::shared_ptr<RemoteRequesterSharedData> data_;
};

// One request on a connection of its own, made and closed by the calling thread. The connection
// is tried once; when it fails, the call returns nothing once connectBudget has passed. Nothing
// also when the whole exchange has not ended within replyTimeout of the call. Throws the error
// that ended the exchange, as a requester's future would.
VEYR_EXPORT Optional<RemoteResponse> requestOnce(const std::string& name, std::string path, RemoteRequestType type,
                                                 const std::string& payload, std::chrono::milliseconds connectBudget,
                                                 std::chrono::milliseconds replyTimeout);

// Replaces the first "$VEYR$" with the per-user data directory (created when missing); warns
// about an empty or relative result. Never throws for those.
VEYR_EXPORT void replaceRemoteVars(std::string& path);
// The same expansion without the warnings, for a caller that only looks at the result.
VEYR_EXPORT std::string expandRemoteVars(std::string path);

} // namespace Veyr
