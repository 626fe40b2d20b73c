// The simulated service's connection threads: each reads requests in order, answers every one
// with one reply, and misbehaves as the scripted faults that hit the request say.
#include "SimServiceImpl.h"

#include <cstdio>
#include <sys/socket.h>

namespace VeyrSim {

namespace {

// A long run keeps only the recent history of requests.
constexpr size_t receivedLimit = 10000;

// Neither kindPlain nor kindWithFd.
constexpr uint8_t badKind = 'X';

// Numbers outside the enum have no generated name, so they are printed as "op 99".
std::string opName(int op)
{
    if (Veyr::ServiceCommand_Operation_IsValid(op))
        return Veyr::ServiceCommand_Operation_Name(static_cast<Veyr::ServiceCommand_Operation>(op));
    return "op " + std::to_string(op);
}

// Applies the faults: those about the reply's content change `reply`, the rest the delivery.
Delivery misbehave(const std::vector<Fault>& hit, uint8_t tag, Veyr::ServerResponse& reply)
{
    Delivery d;
    d.tag = tag;
    // Faults act in list order on one delivery: delays add up and two WrongTag faults shift the
    // tag by two, while a later ErrorCode or StallMidReply replaces the value of an earlier one.
    for (const Fault& f : hit) {
        switch (f.kind) {
        case Fault::Kind::Delay: d.delayMs += static_cast<int>(f.value); break;
        case Fault::Kind::Hang: d.hang = true; break;
        case Fault::Kind::CloseBeforeReply: d.closeBefore = true; break;
        case Fault::Kind::CloseMidReply: d.closeMid = true; break;
        // The cast wraps, so tag 255 becomes 0.
        case Fault::Kind::WrongTag: d.tag = static_cast<uint8_t>(d.tag + 1); break;
        case Fault::Kind::BadKind: d.kind = badKind; break;
        case Fault::Kind::ErrorCode:
            reply.set_error(true);
            reply.set_errorcode(static_cast<int32_t>(f.value));
            break;
        case Fault::Kind::ErrorFlag:
            reply.set_error(true);
            // Leaves the error flag without a code, even if the real answer or an earlier
            // ErrorCode fault had set one.
            reply.clear_errorcode();
            break;
        case Fault::Kind::ForgetClient: reply.set_booldata(false); break;
        case Fault::Kind::StallMidReply: d.stallAfter = f.value; break;
        }
    }
    return d;
}

} // namespace

// Builds a copy for each request, so overrides show in the next reply without a restart. It locks
// the mutex itself; the caller must not hold it.
Directory SimService::Impl::currentDirectory()
{
    std::lock_guard<std::mutex> lock(mutex);
    Directory d = directory;
    for (size_t i = 0; i < entryOverride.size(); ++i) {
        if (entryOverride[i])
            d.dataAddress[i] = *entryOverride[i];
    }
    // A negative count means no override; 0 is a real override and reports no addresses.
    d.addressCount = addressCount < 0 ? dataTypeCount : addressCount;
    return d;
}

// Returns copies of the faults that match and uses up one count of each. A fault with count 2 hits
// two requests and is then erased; one that starts at 0 or below is never counted down and stays
// until clearFaults.
std::vector<Fault> SimService::Impl::takeFaults(int op)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Fault> hit;
    for (auto it = faults.begin(); it != faults.end();) {
        if (it->op != Fault::anyOp && it->op != op) {
            ++it;
            continue;
        }
        // Copied before the count drops, as the erase below would invalidate the element.
        hit.push_back(*it);
        if (it->count > 0 && --it->count == 0)
            it = faults.erase(it);
        else
            ++it;
    }
    return hit;
}

// A null command stands for a payload that did not parse; only its tag and size can then be
// logged.
void SimService::Impl::logCommand(const Frame& frame, const Veyr::ServiceCommand* command,
                                  const std::vector<Fault>& hit)
{
    if (!options.logCommands)
        return;
    std::string line;
    if (!command) {
        line = "unparsable request tag " + std::to_string(frame.tag) + ", " + std::to_string(frame.payload.size())
            + " bytes";
    } else {
        line = opName(command->op()) + " tag " + std::to_string(frame.tag) + " pid "
            + std::to_string(command->processid()) + " guid " + command->clientguid();
        if (command->op() == Veyr::ServiceCommand::KEEPALIVE) {
            char caps[64];
            std::snprintf(caps, sizeof caps, " caps 0x%llx passive 0x%llx",
                static_cast<unsigned long long>(command->capabilities()),
                static_cast<unsigned long long>(command->capabilitiespassive()));
            line += caps;
        }
    }
    if (!hit.empty())
        line += " (misbehaving x" + std::to_string(hit.size()) + ")";
    writeLine(line);
}

// Handles one connection until reading fails, the kind byte is bad or deliver returns false.
// Requests are taken strictly one after another, so a delayed reply also holds up the next request
// on that connection.
void SimService::Impl::serve(int fd)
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

        Veyr::ServiceCommand command;
        const bool parsed = command.ParseFromString(frame.payload);
        // A request that does not parse has no operation; passing anyOp means that only faults
        // meant for any operation hit it.
        const std::vector<Fault> hit = takeFaults(parsed ? command.op() : Fault::anyOp);
        logCommand(frame, parsed ? &command : nullptr, hit);
        // The lock ends with this block because currentDirectory locks the same mutex below.
        // Recording before delivery means that a client holding its reply can already find the
        // request in received().
        if (parsed) {
            std::lock_guard<std::mutex> lock(mutex);
            // Dropping the older 5000 at once spares moving the whole vector on every request
            // after the limit.
            if (received.size() >= receivedLimit)
                received.erase(received.begin(), received.begin() + receivedLimit / 2);
            received.push_back(command);
        }

        Veyr::ServerResponse reply;
        if (parsed) {
            device.answer(command, currentDirectory(), reply);
        } else {
            reply.set_error(true);
            reply.set_errorcode(Veyr_ErrorCode_API_InvalidArgument);
        }

        // Faults come after the real answer, so they override what it set.
        const Delivery delivery = misbehave(hit, frame.tag, reply);
        if (!listener.deliver(fd, delivery, [&] { return reply.SerializeAsString(); }))
            break;
    }
}

} // namespace VeyrSim
