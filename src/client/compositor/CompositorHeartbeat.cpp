// The compositor heartbeat: a keep-alive every 500 ms while connected; while disconnected, the
// whole registration of the process and of every live layer, about every 1.5 s.
#include "client/compositor/CompositorClientData.h"
#include "client/compositor/CompositorExchange.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"

#include <sched.h>

namespace Veyr {
namespace {

constexpr std::chrono::milliseconds heartbeatPeriod{500};

// A thread blocked on the frame-sync signal would otherwise sit out its whole time-out while
// no compositor posts it. Works on its own reference: a layer call may replace the signal
// meanwhile, and the waiter still holds the old one.
void releaseFrameSyncWaiters(VeyrCompositorClientData& data)
{
    const std::shared_ptr<VeyrSyncSignal> signal = data.frameSync.get();
    if (!signal)
        return;
    while (signal->isWaiting()) {
        signal->signal();
        sched_yield();
    }
}

CompositorClientRequest layerRequest(const VeyrCompositorClientData& data, const ClientLayerInfo& layer)
{
    CompositorClientRequest request = processRequest(data, NEW_CLIENT);
    request.set_clientguid(layer.guid);
    CompositorClientRequest_ClientInfo* info = request.mutable_clientinfo();
    info->set_protocolversion(compositorProtocolVersion);
    info->set_clientapi(DIRECTX);
    info->set_clienttype(static_cast<CompositorClientType>(layer.createInfo.type));
    info->set_disabletimewarp(layer.createInfo.disableTimeWarp);
    info->set_disableblending(layer.createInfo.disableBlending);
    info->set_disablefading(layer.createInfo.disableFading);
    info->set_disabledistortion(layer.createInfo.disableDistortion);
    return request;
}

// A compositor whose connection ended may have left a layer's block lock taken, and neither
// the word nor the next compositor can tell: no reply tells a restart from a compositor that
// lives on, so the end of the connection the layer was registered on frees the lock, whatever
// the next compositor answers. A lock a thread of this process holds (the mirror's lock, a flip
// of a publication that runs without the table's lock) is only marked: freeing it would let the
// next compositor into the block beside us, and our release would then free its lock. Its last
// holder's release frees it. Under the layer table's lock.
void releaseBlockLock(ClientLayerInfo& layer)
{
    forceReleaseLayerBlockLock(*layer.block, layer.holders);
    layer.connection = 0;
}

// While the connection a layer was registered on lives, its compositor may hold the lock
// (a keep-alive answered late ends no connection): such a lock stays. With a connection to
// file them under (one a keep-alive was just answered on), the layers whose connection had
// ended are filed under it: the compositor that answered knows the process and its layers, and
// may take their locks there, which only that connection's end frees.
void releaseLocksOfEndedConnections(VeyrCompositorClientData& data, LayerInfo& layers, uint64_t refileUnder = 0)
{
    for (const auto& entry : layers.layers) {
        ClientLayerInfo& layer = *entry.second;
        if (layer.connection != 0 && !data.requester->isConnectionLive(layer.connection))
            releaseBlockLock(layer);
        if (layer.connection == 0)
            layer.connection = refileUnder;
    }
}

void releaseLocksOfEndedConnections(VeyrCompositorClientData& data, uint64_t refileUnder = 0)
{
    auto layers = data.layers.lock();
    releaseLocksOfEndedConnections(data, *layers, refileUnder);
}

// Files the layer under the connection its registration was written on, whether or not its
// reply was read: the compositor may have registered the layer and taken its lock all the same.
// One that went out on a later connection than the one the layer was checked against (that one
// ended in between) frees the lock the ended connection's compositor may have left. A
// registration refused outright files the layer under nothing new.
void fileUnder(ClientLayerInfo& layer, uint64_t connection, bool registered)
{
    if (connection == 0 || connection == layer.connection)
        return;
    if (layer.connection != 0)
        releaseBlockLock(layer);
    if (registered)
        layer.connection = connection;
}

// Registers the process, then every live layer lowest id first. Throws for a layer the
// compositor refuses or answers for another GUID, and for a malformed reply. An attempt the
// client's closing ends is no failure: it stops without a word.
void registerEverything(VeyrCompositorClientData& data)
{
    Log(LogLevel::Debug) << "Trying to connect to service, pid: " << data.processId;
    const CompositorServiceReply reply = sendRequest(data, processRequest(data, NEW_CLIENT), newClientTimeout);
    if (!reply.wassuccessful()) {
        if (endedByClosing(data, reply))
            return;
        if (reply.responsedetail() != CompositorServiceReply::SERVICE_ALREADY_IN_USE) {
            Log(LogLevel::Warning) << "Unable to connect to compositor: "
                                   << static_cast<int32_t>(reply.responsedetail());
            return;
        }
        Log(LogLevel::Debug) << "Client PID already known to compositor, ignoring.";
    }

    bool closed = false;
    const Veyr_ErrorCode adapter = refreshAdapterId(data, nullptr, &closed);
    if (closed)
        return;
    WarnErrorImpl(adapter, "Unable to refresh adapter id", nullptr, 0);

    {
        // Held across the exchanges: a layer call waits rather than change the table while
        // it is being registered.
        auto layers = data.layers.lock();
        releaseLocksOfEndedConnections(data, *layers);
        for (const auto& entry : layers->layers) {
            ClientLayerInfo& layer = *entry.second;
            Log(LogLevel::Debug) << "Re-adding layer for pid " << data.processId << ": " << layer.guid;
            ExchangeTrace trace;
            CompositorServiceReply layerReply;
            try {
                layerReply = sendRequest(data, layerRequest(data, layer), newClientTimeout, &trace);
            } catch (...) {
                // A closed connection or a malformed reply: the compositor may have acted on it.
                fileUnder(layer, trace.connection, true);
                throw;
            }
            const bool refused = trace.replied && !layerReply.wassuccessful() &&
                                 layerReply.responsedetail() != CompositorServiceReply::SERVICE_ALREADY_IN_USE;
            fileUnder(layer, trace.connection, !refused);
            if (layerReply.wassuccessful()) {
                // The block named in the reply is not looked at: the layer keeps its mapping.
                if (layerReply.responsestring() != layer.guid)
                    Details::ThrowStream("Service did not reply with requested guid: ") << layer.guid;
            } else if (layerReply.responsedetail() == CompositorServiceReply::SERVICE_ALREADY_IN_USE) {
                Log(LogLevel::Debug) << "Layer already exists within compositor.";
            } else if (endedByClosing(data, layerReply)) {
                return;
            } else {
                Details::ThrowStream("Compositor service refused connection");
            }
        }
    }
    Log(LogLevel::Debug) << "Connection to service succeeded!";
    data.status.store(Veyr_ErrorCode_None);
}

void reconnect(VeyrCompositorClientData& data)
{
    releaseFrameSyncWaiters(data);
    data.adapterId.lock()->reset();
    try {
        // Through the whole outage, not only once a compositor answers again.
        releaseLocksOfEndedConnections(data);
        registerEverything(data);
    } catch (...) {
        Log(LogLevel::Error) << "InitiateConnection: " << CurrentExceptionMessage();
    }
}

// A keep-alive that fails in any way, also by a closed connection or a malformed reply, is
// a lost connection: the next cycle registers again. Only the heartbeat's own failures are
// fatal. The locks of a connection that ended are freed before the loss is logged; also after a
// keep-alive that succeeded (for a layer whose registration came back on a connection that
// ended before the layer joined the table, or one that ended under a live compositor at some
// other request), and those layers are then filed under the keep-alive's connection.
void keepAlive(VeyrCompositorClientData& data)
{
    try {
        ExchangeTrace trace;
        const CompositorServiceReply reply =
            sendRequest(data, processRequest(data, HEARTBEAT), heartbeatTimeout, &trace);
        if (reply.wassuccessful()) {
            releaseLocksOfEndedConnections(data, trace.connection);
            return;
        }
        data.status.store(Veyr_ErrorCode_Compositor_DisconnectedFromRuntime);
        releaseLocksOfEndedConnections(data);
        Log(LogLevel::Warning) << "Disconnected from compositor: " << static_cast<int32_t>(reply.responsedetail());
    } catch (...) {
        data.status.store(Veyr_ErrorCode_Compositor_DisconnectedFromRuntime);
        releaseLocksOfEndedConnections(data);
        Log(LogLevel::Warning) << "Disconnected from compositor: " << CurrentExceptionMessage();
    }
}

// Sleeps until the period after the cycle's end; false once the client is being destroyed.
bool waitForNextCycle(VeyrCompositorClientData& data)
{
    const auto deadline = std::chrono::steady_clock::now() + heartbeatPeriod;
    auto running = data.heartbeatRunning.lock();
    while (*running) {
        if (data.heartbeatWake.wait_until(running.uniqueLock(), deadline) == std::cv_status::timeout)
            return *running;
    }
    return false;
}

} // namespace

void heartbeatCycle(VeyrCompositorClientData& data)
{
    if (data.status.load() != Veyr_ErrorCode_None)
        reconnect(data);
    else
        keepAlive(data);
}

void unregisterProcess(VeyrCompositorClientData& data)
{
    try {
        const CompositorServiceReply reply =
            sendRequest(data, processRequest(data, OBSOLETE_CLIENT), obsoleteProcessTimeout);
        if (reply.wassuccessful())
            return;
        if (reply.responsedetail() == CompositorServiceReply::CLIENT_NOT_CURRENT)
            Log(LogLevel::Error) << "The client was not registered in the compositor.";
        else
            Log(LogLevel::Debug)
                << "The compositor service was already down when the client invalidation request was made.";
    } catch (...) {
        Log(LogLevel::Error) << "An unknown error happened while notifying the compositor of obsolete client.";
    }
}

void heartbeatThreadFunc(VeyrCompositorClientData& data)
{
    try {
        do
            heartbeatCycle(data);
        while (waitForNextCycle(data));
        Log(LogLevel::Debug) << "Compositor heartbeat thread exiting gracefully";
    } catch (...) {
        LogFatalException("CompositorHeartbeat");
    }
    *data.heartbeatEnded.lock() = true;
    data.heartbeatEndedWake.notify_all();
}

} // namespace Veyr
