// The request function every compositor message goes through, and the adapter query.
#include "client/compositor/CompositorExchange.h"

#include "client/compositor/CompositorClientData.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>

namespace Veyr {

CompositorClientRequest processRequest(const VeyrCompositorClientData& data, MessageType type)
{
    CompositorClientRequest request;
    request.set_messagetype(type);
    request.set_processid(static_cast<int64_t>(data.processId));
    request.set_protocolversion(compositorProtocolVersion);
    return request;
}

namespace {

// Slice of the reply wait, so that a waiting exchange notices the client closing.
constexpr std::chrono::milliseconds replyWaitSlice{20};

// Waits for the reply until the deadline, or, once the client is closing, until the grace
// since then has passed: false when it has not come.
bool awaitReply(const VeyrCompositorClientData& data, const std::shared_future<Optional<RemoteResponse>>& future,
                std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (future.wait_until(std::min(deadline, now + replyWaitSlice)) == std::future_status::ready)
            return true;
        const auto later = std::chrono::steady_clock::now();
        if (later >= deadline)
            return false;
        if (data.closing.load()) {
            const auto since = std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(data.closingSince.load()));
            if (later - since >= closingReplyGrace)
                return false;
        }
    }
}

} // namespace

CompositorServiceReply sendRequest(VeyrCompositorClientData& data, const CompositorClientRequest& request,
                                   std::chrono::milliseconds timeout, ExchangeTrace* trace)
{
    std::string bytes;
    if (!request.SerializeToString(&bytes))
        Details::ThrowStream("Unable to serialize request");

    // The requester bounds only the time a request waits in its queue; the wait for a reply
    // already in flight is bounded here. A reply that comes later is dropped with the shared
    // state, closing any descriptor it carried. Shared, so that the exception a failed exchange
    // stores is released by whichever side lets go last.
    // The limit counts from before the request: on an idle channel the requester may already
    // have waited for the reply itself.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    struct UnderWay {
        std::atomic<int>& count;
        explicit UnderWay(std::atomic<int>& c) : count(c) { ++count; }
        ~UnderWay() { --count; }
    } underWay(data.exchangesUnderWay);
    std::shared_ptr<RequestPlacement> placement;
    if (trace) {
        *trace = ExchangeTrace();
        placement = std::make_shared<RequestPlacement>();
    }
    std::shared_future<Optional<RemoteResponse>> future =
        data.requester->sendRequest(RemoteRequestType::Plain, std::move(bytes), timeout, FileDescriptor(), placement)
            .share();
    const bool ready = awaitReply(data, future, deadline);
    // Done waiting: a request still queued now stays unsent, so the connection named is final.
    if (trace)
        trace->connection = data.requester->writtenOn(*placement);
    CompositorServiceReply reply;
    if (!ready) {
        reply.set_wassuccessful(false);
        reply.set_responsedetail(CompositorServiceReply::NONE);
        return reply;
    }
    const Optional<RemoteResponse>* response = nullptr;
    try {
        response = &future.get();
    } catch (...) {
        // Once the client is closing, an exchange that fails under the call (the compositor
        // going away within the grace, or the requester stopped) ends it as one whose reply did
        // not come, not as an error.
        if (!data.closing.load())
            throw std::runtime_error(CurrentExceptionMessage());
    }
    if (!response || !*response) {
        reply.set_wassuccessful(false);
        reply.set_responsedetail(CompositorServiceReply::NONE);
        return reply;
    }
    if (trace)
        trace->replied = true;
    // A descriptor that came with the reply is owned by the shared state and closed with it
    // when this call returns, whatever the payload holds: the protocol never passes one.
    if (!reply.ParseFromString((*response)->payload))
        Details::ThrowStream("Unable to send deserialize response");
    if (!reply.IsInitialized())
        Details::ThrowStream("Reply is not initilialized");
    if (reply.messagetype() != request.messagetype())
        Details::ThrowStream("wrong reply type ") << static_cast<int32_t>(reply.messagetype());
    return reply;
}

void endStalledExchanges(VeyrCompositorClientData& data)
{
    if (data.exchangesUnderWay.load() > 0 && data.requester)
        data.requester->stop();
}

bool endedByClosing(const VeyrCompositorClientData& data, const CompositorServiceReply& reply)
{
    return !reply.wassuccessful() && reply.responsedetail() == CompositorServiceReply::NONE && data.closing.load();
}

Veyr_ErrorCode refreshAdapterId(VeyrCompositorClientData& data, Veyr_AdapterId* out, bool* closed)
{
    try {
        CompositorClientRequest request;
        request.set_messagetype(GET_ADAPTER_ID);
        const CompositorServiceReply reply = sendRequest(data, request, adapterIdTimeout);
        if (endedByClosing(data, reply)) {
            if (closed)
                *closed = true;
            return Veyr_ErrorCode_UnknownError;
        }
        if (!reply.wassuccessful())
            Details::ThrowStream("IPC failed");
        const std::string& bytes = reply.responsestring();
        SharedMemAdapterId raw;
        if (bytes.size() != sizeof raw)
            Details::ThrowStream("Invalid adapter byte size: ")
                << static_cast<unsigned long>(bytes.size()) << " instead of "
                << static_cast<unsigned long>(sizeof raw);
        std::memcpy(&raw, bytes.data(), sizeof raw);
        auto adapter = data.adapterId.lock();
        *adapter = AdapterId(raw);
        if (out)
            adapter->value().toZENQ(*out);
        return Veyr_ErrorCode_None;
    } catch (...) {
        Log(LogLevel::Error) << "Failed to request compositor adapter ID: " << CurrentExceptionMessage();
        return Veyr_ErrorCode_UnknownError;
    }
}

} // namespace Veyr
