// What the simulated compositor does for each request: registers and forgets processes and
// layers, makes or opens each layer's block and its frame-sync semaphore, and says so in the
// reply.
#include "SimCompositorImpl.h"

#include "SimBlockLayout.h"

#include <exception>
#include <unistd.h>

namespace VeyrSim::Compositor {

namespace {

using Veyr::CompositorClientRequest;
using Veyr::CompositorServiceReply;

void refuse(CompositorServiceReply& reply, CompositorServiceReply::DetailType detail)
{
    reply.set_wassuccessful(false);
    reply.set_responsedetail(detail);
}

// The adapter identity as the client's shared memory keeps it: one byte, which carries nothing
// on this platform.
const std::string adapterId(1, '\0');

} // namespace

std::string SimCompositor::Impl::nextBlockName()
{
    return "veyrsimc_" + std::to_string(::getpid()) + "_" + std::to_string(instance) + "_"
           + std::to_string(++blocksMade);
}

void SimCompositor::Impl::answer(const CompositorClientRequest& request, size_t undersize, CompositorServiceReply& reply)
{
    const bool forLayer = request.has_clientguid();
    switch (request.messagetype()) {
    case Veyr::NEW_CLIENT:
        if (forLayer) {
            newLayer(request, undersize, reply);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (processes.insert(request.processid()).second)
                reply.set_wassuccessful(true);
            else
                refuse(reply, CompositorServiceReply::SERVICE_ALREADY_IN_USE);
        }
        return;
    case Veyr::HEARTBEAT: {
        // A compositor that restarted has forgotten the process: the client registers again.
        std::lock_guard<std::mutex> lock(mutex);
        if (processes.count(request.processid()))
            reply.set_wassuccessful(true);
        else
            refuse(reply, CompositorServiceReply::CLIENT_NOT_CURRENT);
        return;
    }
    case Veyr::GET_ADAPTER_ID:
        reply.set_wassuccessful(true);
        reply.set_responsestring(adapterId);
        return;
    case Veyr::OBSOLETE_CLIENT: {
        // Released outside the lock: removing the names is the slow part.
        std::map<std::string, Layer> gone;
        std::lock_guard<std::mutex> lock(mutex);
        if (forLayer) {
            auto it = layers.find(request.clientguid());
            if (it == layers.end()) {
                refuse(reply, CompositorServiceReply::CLIENT_NOT_CURRENT);
                return;
            }
            gone.insert(layers.extract(it));
        } else {
            if (processes.erase(request.processid()) == 0) {
                refuse(reply, CompositorServiceReply::CLIENT_NOT_CURRENT);
                return;
            }
            // The process's layers go with it.
            for (auto it = layers.begin(); it != layers.end();) {
                if (it->second.processId == request.processid())
                    gone.insert(layers.extract(it++));
                else
                    ++it;
            }
        }
        // The names go now, not when the frame reader lets go of a mapping it may still hold.
        for (const auto& layer : gone)
            if (layer.second.block)
                layer.second.block->removeName();
        reply.set_wassuccessful(true);
        return;
    }
    default:
        refuse(reply, CompositorServiceReply::UNKNOWN_COMMAND);
        return;
    }
}

void SimCompositor::Impl::newLayer(const CompositorClientRequest& request, size_t undersize,
                                   CompositorServiceReply& reply)
{
    const std::string& guid = request.clientguid();
    if (!request.has_clientinfo()) {
        refuse(reply, CompositorServiceReply::INVALID_CLIENT_INFO);
        return;
    }
    Layer layer;
    layer.processId = request.processid();
    layer.clientType = request.clientinfo().clienttype();
    std::lock_guard<std::mutex> lock(mutex);
    if (layers.count(guid)) {
        refuse(reply, CompositorServiceReply::SERVICE_ALREADY_IN_USE);
        return;
    }
    try {
        const auto& offered = request.clientinfo().sharedmemaddr();
        const BlockForm form = options.blockForm;
        layer.block = request.clientinfo().has_sharedmemaddr()
                          ? LayerBlock::open(offered, form)
                          : LayerBlock::create(nextBlockName(), undersize ? undersize : blockSize(form), form);
        layer.frameSync = std::make_unique<FrameSyncSemaphore>(frameSyncSystemName(guid));
    } catch (const std::exception& e) {
        if (options.logRequests)
            writeLine("layer " + guid + " refused: " + e.what());
        refuse(reply, CompositorServiceReply::DATA_CREATION_ERROR);
        return;
    }
    // Before the reply: the client reads them as soon as it has it.
    layer.block->writeResolution(width, height);
    reply.set_wassuccessful(true);
    reply.set_responsestring(guid);
    reply.set_sharedmemaddr(layer.block->name());
    layers.emplace(guid, std::move(layer));
}

} // namespace VeyrSim::Compositor
