// The simulated compositor's connection threads: each reads requests in order, answers every
// one with one reply, and misbehaves as the scripted faults that hit the request say.
#include "SimCompositorImpl.h"

#include "common/FileDescriptor.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>

namespace VeyrSim::Compositor {

namespace {

using Veyr::CompositorClientRequest;
using Veyr::CompositorServiceReply;

// A long run keeps only the recent history of requests.
constexpr size_t receivedLimit = 10000;

// Neither kindPlain nor kindWithFd.
constexpr uint8_t badKind = 'X';

// Field 1 as a varint whose bytes never end: no parser accepts it.
const std::string unparsableReply("\x08\xff\xff", 3);

const std::string noSuchBlock = "veyrsimc_no_such_block";

// A number outside the enum still gets a readable name, for example "message type 999" if the enum
// has no 999.
std::string messageName(int type)
{
    if (Veyr::MessageType_IsValid(type))
        return Veyr::MessageType_Name(static_cast<Veyr::MessageType>(type));
    return "message type " + std::to_string(type);
}

// A null request stands for one that did not parse. It has no type or GUID to compare, so only a
// fault for any message in any scope can hit it.
bool matches(const Fault& f, const CompositorClientRequest* request)
{
    if (f.messageType == Fault::anyMessage && f.scope == Fault::Scope::Any)
        return true;
    if (!request)
        return false;
    if (f.messageType != Fault::anyMessage && f.messageType != request->messagetype())
        return false;
    // A request counts as a layer's when it carries a client GUID. Layer scope needs the GUID
    // present, and the remaining scope needs it absent.
    const bool layer = request->has_clientguid();
    return f.scope == Fault::Scope::Any || (f.scope == Fault::Scope::Layer) == layer;
}

// How a reply goes out, and what the compositor does besides, once the faults that hit its
// request have had their say.
struct Delivery : VeyrSim::Delivery {
    bool drop = false;        // the request is not acted on
    bool passDescriptor = false;
    // Negative means no hold, so a fault with value 0 still counts as one in serve().
    int64_t holdLockMs = -1;  // hold a new layer's block lock from before the reply
    bool awaitRelease = false;
    size_t undersize = 0;     // of a block made for the request
};

// The faults that decide how the request is treated and the reply delivered.
Delivery plan(const std::vector<Fault>& hit, uint8_t tag)
{
    // Faults apply in list order. Delays and tag shifts add up, so delays of 100 and 50 give 150;
    // for plain values such as kind, the last fault wins.
    Delivery d;
    d.tag = tag;
    for (const Fault& f : hit) {
        switch (f.kind) {
        case Fault::Kind::Delay: d.delayMs += static_cast<int>(f.value); break;
        case Fault::Kind::Hang: d.hang = d.drop = true; break;
        case Fault::Kind::CloseBeforeReply: d.closeBefore = d.drop = true; break;
        case Fault::Kind::CloseMidReply: d.closeMid = true; break;
        // The cast wraps a tag of 255 round to 0, so the result always differs from the tag it
        // started from.
        case Fault::Kind::WrongTag: d.tag = static_cast<uint8_t>(d.tag + 1); break;
        case Fault::Kind::BadKind: d.kind = badKind; break;
        case Fault::Kind::Refuse: d.drop = true; break;
        // This only announces the descriptor through the kind; serve() sends the descriptor itself
        // once the reply is out.
        case Fault::Kind::PassDescriptor: d.passDescriptor = true; d.kind = kindWithFd; break;
        case Fault::Kind::HoldBlockLock: d.holdLockMs = f.value; break;
        case Fault::Kind::AwaitRelease: d.awaitRelease = true; break;
        case Fault::Kind::StallMidReply: d.stallAfter = f.value; break;
        // The floor of 1 keeps a zero or negative value from looking like the default 0, which
        // stands for no such fault.
        case Fault::Kind::UndersizedBlock: d.undersize = static_cast<size_t>(std::max<int64_t>(1, f.value)); break;
        default: break;
        }
    }
    return d;
}

// The faults about the reply's content; returns the payload to send.
std::string spoil(const std::vector<Fault>& hit, const CompositorClientRequest* request, CompositorServiceReply& reply)
{
    // Both flags are weighed after the loop, so an unparsable payload wins over an empty one
    // whatever their order in the list.
    bool empty = false;
    bool unparsable = false;
    for (const Fault& f : hit) {
        switch (f.kind) {
        case Fault::Kind::Refuse:
            reply.set_wassuccessful(false);
            reply.set_responsedetail(static_cast<CompositorServiceReply::DetailType>(f.value));
            reply.clear_responsestring();
            reply.clear_sharedmemaddr();
            break;
        case Fault::Kind::WrongGuid: {
            // Without a text in the fault, a request from "abc" is answered with "abc-other", and
            // one that did not parse with "-other".
            std::string other = f.text;
            if (other.empty()) {
                other = request ? request->clientguid() : std::string();
                other += "-other";
            }
            reply.set_responsestring(other);
            break;
        }
        case Fault::Kind::WrongMessageType: reply.set_messagetype(static_cast<Veyr::MessageType>(f.value)); break;
        case Fault::Kind::EmptyPayload: empty = true; break;
        case Fault::Kind::Unparsable: unparsable = true; break;
        case Fault::Kind::ResponseBytes:
            // A negative value is raised to 0 first, since the cast to size_t would turn it into a
            // huge length.
            reply.set_responsestring(std::string(static_cast<size_t>(std::max<int64_t>(0, f.value)), '\x01'));
            break;
        case Fault::Kind::NoBlockName: reply.clear_sharedmemaddr(); break;
        case Fault::Kind::OtherBlockName: reply.set_sharedmemaddr(f.text.empty() ? noSuchBlock : f.text); break;
        default: break;
        }
    }
    if (unparsable)
        return unparsableReply;
    if (empty)
        return std::string();
    return reply.SerializeAsString();
}

} // namespace

// Collects the faults that hit this request and uses up one count of each. A count of 1 drops to 0
// and the fault is erased; a count that starts at 0 or below is never lowered, so that fault
// stays. The release counter is read under the same lock, so waitForRelease() notices any release
// made after the faults were taken.
std::vector<Fault> SimCompositor::Impl::takeFaults(const CompositorClientRequest* request, uint64_t& releasesSeen)
{
    std::lock_guard<std::mutex> lock(mutex);
    releasesSeen = releases;
    std::vector<Fault> hit;
    for (auto it = faults.begin(); it != faults.end();) {
        if (!matches(*it, request)) {
            ++it;
            continue;
        }
        hit.push_back(*it);
        if (it->count > 0 && --it->count == 0)
            it = faults.erase(it);
        else
            ++it;
    }
    return hit;
}

// Returns true when the simulator is stopping and false once the release counter has moved from
// the value given. A release that came before the call therefore ends the wait at once. The mutex
// is dropped between looks so that other threads can change the counter.
bool SimCompositor::Impl::waitForRelease(uint64_t releasesSeen) const
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (releases != releasesSeen)
                return false;
        }
        if (waitForStop(1))
            return true;
    }
}

void SimCompositor::Impl::logRequest(const Frame& frame, const CompositorClientRequest* request, size_t faultCount)
{
    if (!options.logRequests)
        return;
    std::string line;
    if (!request) {
        line = "unparsable request tag " + std::to_string(frame.tag) + ", " + std::to_string(frame.payload.size())
               + " bytes";
    } else {
        line = messageName(request->messagetype()) + " tag " + std::to_string(frame.tag);
        if (request->has_processid())
            line += " pid " + std::to_string(request->processid());
        if (request->has_clientguid())
            line += " guid " + request->clientguid();
        // An unset clientinfo reads as an empty default message, so it needs no check of its own.
        if (request->clientinfo().has_sharedmemaddr())
            line += " block " + request->clientinfo().sharedmemaddr();
    }
    if (faultCount > 0)
        line += " (misbehaving x" + std::to_string(faultCount) + ")";
    writeLine(line);
}

void SimCompositor::Impl::serve(int fd)
{
    for (;;) {
        Frame frame;
        ReadResult r = readFrame(fd, frame);
        if (r == ReadResult::BadKind) {
            writeLine("bad kind byte " + std::to_string(frame.kind) + ", closing the connection");
            break;
        }
        if (r != ReadResult::Ok)
            break;

        CompositorClientRequest request;
        const bool parsed = request.ParseFromString(frame.payload);
        // From here on a null pointer, not the half-filled message, marks a request that did not
        // parse.
        const CompositorClientRequest* known = parsed ? &request : nullptr;
        uint64_t releasesSeen = 0;
        const std::vector<Fault> hit = takeFaults(known, releasesSeen);
        logRequest(frame, known, hit.size());
        if (parsed) {
            std::lock_guard<std::mutex> lock(mutex);
            // Dropping the older half at once keeps the costly shift rare: at 10000 entries 5000
            // go, and the next shift is 5000 requests away.
            if (received.size() >= receivedLimit)
                received.erase(received.begin(), received.begin() + receivedLimit / 2);
            received.push_back(request);
        }

        const Delivery delivery = plan(hit, frame.tag);
        CompositorServiceReply reply;
        if (parsed) {
            // Set even for a dropped request, so that a refusal still names the message it
            // answers.
            reply.set_messagetype(request.messagetype());
            if (!delivery.drop)
                answer(request, delivery.undersize, reply);
        } else {
            reply.set_wassuccessful(false);
            reply.set_responsedetail(CompositorServiceReply::UNKNOWN_COMMAND);
        }
        // The lock is taken before the reply goes out, so the client cannot learn of the new block
        // and lock it first.
        if (delivery.holdLockMs >= 0 && parsed && request.messagetype() == Veyr::NEW_CLIENT
            && request.has_clientguid() && reply.wassuccessful()) {
            std::shared_ptr<LayerBlock> block;
            {
                // The shared pointer is copied under the mutex, so the block outlives a removal of
                // its layer and holdLock() runs without the mutex held.
                std::lock_guard<std::mutex> lock(mutex);
                auto it = layers.find(request.clientguid());
                if (it != layers.end())
                    block = it->second.block;
            }
            if (block && !holdLock(block, delivery.holdLockMs))
                writeLine("block lock of " + request.clientguid() + " not taken");
        }

        // The wait comes after answer(), so a request that was not dropped has already taken
        // effect while its client still waits. A stop ends the connection without a reply.
        if (delivery.awaitRelease && waitForRelease(releasesSeen))
            break;
        // The payload is built through a callback that refers to this round's locals, so it must
        // not be kept beyond the call.
        if (!listener.deliver(fd, delivery, [&] { return spoil(hit, known, reply); }))
            break;
        if (delivery.passDescriptor) {
            const Veyr::FileDescriptor passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!sendDescriptors(fd, {passed.get()}))
                break;
        }
    }
}

} // namespace VeyrSim::Compositor
