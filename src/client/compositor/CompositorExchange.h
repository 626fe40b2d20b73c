// One exchange with the compositor service: a request out, its reply checked and back.
#pragma once

#include "ServerClientCommon/VeyrRPCCompositor.pb.h"

#include <VeyrClient.h>

#include <chrono>
#include <cstdint>

namespace Veyr {

struct VeyrCompositorClientData;

// How long an exchange may still wait for its reply once the client is closing.
constexpr std::chrono::milliseconds closingReplyGrace{200};

// The time-outs of the exchanges.
constexpr std::chrono::milliseconds newClientTimeout{1000};
constexpr std::chrono::milliseconds heartbeatTimeout{50};
constexpr std::chrono::milliseconds adapterIdTimeout{50};
constexpr std::chrono::milliseconds obsoleteLayerTimeout{1000};
constexpr std::chrono::milliseconds obsoleteProcessTimeout{50};

// Where an exchange's request went and whether its reply was read.
struct ExchangeTrace {
    // The requester's number of the connection the request was written on; 0 when it never
    // was (it waited out its time in the queue, or the channel was stopped first).
    uint64_t connection = 0;
    bool replied = false;
};

// No reply within the time-out (also while no connection exists) gives an unsuccessful reply
// with detail 0. Throws for a reply that does not parse, lacks required fields or answers
// another message type, and with the channel's error when the exchange itself failed. A
// descriptor sent with the reply is closed. A trace, when given, is filled on every way out,
// also when this throws: a compositor may have acted on a request whose reply never came.
CompositorServiceReply sendRequest(VeyrCompositorClientData& data, const CompositorClientRequest& request,
                                   std::chrono::milliseconds timeout, ExchangeTrace* trace = nullptr);

// Once the client has been closing for the grace: an exchange still waiting for its reply is
// one the compositor stalled (an exchange made on the caller's thread reads until its own
// time-out, closing or not), and the requester's kill signal ends it, failing every later
// exchange at once. Nothing when no exchange waits. Any thread, while the client lives.
void endStalledExchanges(VeyrCompositorClientData& data);

// Whether an exchange came back without a reply while the client is closing: the closing ended
// it (the grace ran out or the channel was stopped under it), not the compositor.
bool endedByClosing(const VeyrCompositorClientData& data, const CompositorServiceReply& reply);

// A request of the given type with the process id and the protocol version.
CompositorClientRequest processRequest(const VeyrCompositorClientData& data, MessageType type);

// Asks for the compositor's adapter and stores it; writes it into out when not null. 0, or
// UnknownError on any failure: logged, unless the client's closing ended the exchange, which
// sets *endedByClosing when given.
Veyr_ErrorCode refreshAdapterId(VeyrCompositorClientData& data, Veyr_AdapterId* out,
                                bool* endedByClosing = nullptr);

} // namespace Veyr
