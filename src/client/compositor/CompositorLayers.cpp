// Layer creation and deletion: the registration of each layer with the compositor, its
// shared-memory block, and the choice of the client's frame-sync signal.
#include "client/compositor/CompositorClientData.h"
#include "client/compositor/CompositorExchange.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "common/UUID.h"


namespace Veyr {
namespace {

constexpr const char frameSync_suffix[] = "_frameSync";

// The block the reply names: the client's own (which the compositor must name back) or one
// the compositor made, opened read-write. Throws for a missing, other or undersized block.
ConstSharedMemory layerMapping(const CompositorServiceReply& reply, const std::string& guid,
                               Optional<SharedMemory>& ownBlock)
{
    const std::string& name = reply.sharedmemaddr();
    if (name.empty())
        Details::ThrowStream("No mem location returned for client: ") << guid;
    if (ownBlock) {
        if (name != ownBlock->address())
            Details::ThrowStream("Mem location differs from the one sent by client");
        ConstSharedMemory mapping(std::move(*ownBlock));
        ownBlock.reset();
        return mapping;
    }
    ConstSharedMemory mapping(name, layerBlockSize(), false);
    mapping.castCheck(layerBlockSize(), mapping.byteSize());
    return mapping;
}

// Called under the layer table's lock, which orders every choice of the signal.
void chooseFrameSync(VeyrCompositorClientData& data, const LayerInfo& table)
{
    if (table.layers.empty()) {
        data.frameSync.replace(nullptr);
        return;
    }
    const std::string& guid = table.layers.begin()->second->guid;
    data.frameSync.replace(std::make_shared<VeyrSyncSignal>(VeyrSyncSignal::create(guid + frameSync_suffix)));
}

} // namespace

std::shared_ptr<ClientLayerInfo> LayerInfo::layerById(int id) const
{
    auto it = layers.find(id);
    if (it == layers.end())
        Details::ThrowStream("Layer with id ") << id << " not found";
    return it->second;
}

void createLayer(VeyrCompositorClientData& data, bool ownSharedMem, const VeyrCompositorLayerCreateInfo& info,
                 Veyr_CompositorLayer& out, LayerUser user)
{
    const std::string guid = toString(generateUUID(), false);
    Log(LogLevel::Debug) << "Creating a layer of type: " << info.type << " with guid: " << guid;
    // The message would not serialize with a type outside the protocol's list.
    if (!CompositorClientType_IsValid(info.type))
        Details::ThrowStream("Invalid layer type: ") << info.type;

    CompositorClientRequest request = processRequest(data, NEW_CLIENT);
    request.set_clientguid(guid);
    CompositorClientRequest_ClientInfo* clientInfo = request.mutable_clientinfo();
    clientInfo->set_protocolversion(compositorProtocolVersion);
    clientInfo->set_clientapi(DIRECTX);
    clientInfo->set_clienttype(static_cast<CompositorClientType>(info.type));
    clientInfo->set_disabletimewarp(info.disableTimeWarp);
    clientInfo->set_disableblending(info.disableBlending);
    clientInfo->set_disablefading(info.disableFading);
    clientInfo->set_disabledistortion(info.disableDistortion);

    Optional<SharedMemory> ownBlock;
    if (ownSharedMem) {
        ownBlock = SharedMemory(layerBlockSize(), SharedMemoryPermissions{});
        ownBlock->castCheck(layerBlockSize(), ownBlock->byteSize());
        // Before the name goes out: the compositor may take the lock as soon as it has it.
        initLayerBlockLock(*static_cast<LayerBlock*>(ownBlock->dataPtr()));
        clientInfo->set_sharedmemaddr(ownBlock->address());
    }

    ExchangeTrace trace;
    const CompositorServiceReply reply = sendRequest(data, request, newClientTimeout, &trace);
    if (!reply.wassuccessful()) {
        if (reply.responsedetail() == CompositorServiceReply::SERVICE_ALREADY_IN_USE)
            Log(LogLevel::Debug) << "CreateLayer: Layer already exists within compositor, skipping.";
        else
            Log(LogLevel::Debug) << "CreateLayer: Compositor service refused connection";
        return;
    }
    if (reply.responsestring() != guid)
        Details::ThrowStream("Service did not reply with requested guid ") << guid << ": " << reply.responsestring();

    // The compositor keeps the registration when anything below throws; what was mapped
    // here goes with the stack.
    auto layer = std::make_shared<ClientLayerInfo>(layerMapping(reply, guid, ownBlock), guid, info);
    layer->clientsOwn = user == LayerUser::Client;
    // Opened read-write in every case, so writing through it is sound.
    layer->block = static_cast<LayerBlock*>(const_cast<void*>(layer->mapping.dataPtr()));
    // Whether or not the client counts itself connected: the compositor on that connection
    // knows the layer now, and may take its lock.
    layer->connection = trace.connection;

    // Written by the compositor before it answered, and never again.
    const int32_t width = layerBlockWidth(*layer->block);
    const int32_t height = layerBlockHeight(*layer->block);
    if (width < 1 || height < 1)
        Details::ThrowStream("Invalid resolution: ") << width << ", " << height;
    int32_t id = 0;
    {
        auto table = data.layers.lock();
        // Under the table's lock: layers may be created from several threads at once.
        data.layerWidth = width;
        data.layerHeight = height;
        // Chosen before the layer joins the table, so a failure to make the signal adds nothing.
        if (!data.frameSync.isValid())
            data.frameSync.replace(
                std::make_shared<VeyrSyncSignal>(VeyrSyncSignal::create(guid + frameSync_suffix)));
        id = table->nextLayerId++;
        table->layers.emplace(id, std::move(layer));
    }
    out.layerId = id;
    out.width = width;
    out.height = height;
}

bool hasLayer(VeyrCompositorClientData& data, int layerId)
{
    return data.layers.lock()->layers.count(layerId) != 0;
}

Veyr_ErrorCode deleteLayer(VeyrCompositorClientData& data, int layerId, LayerUser user)
{
    // Released when this call returns, after the table lock: the block is unmapped then.
    std::shared_ptr<ClientLayerInfo> layer;
    try {
        {
            auto table = data.layers.lock();
            auto it = table->layers.find(layerId);
            if (it == table->layers.end())
                return Veyr_ErrorCode_API_NotRegistered;
            // The mirror's layer is the client's: deleted under it, the mirror would fail.
            if (user == LayerUser::Application && it->second->clientsOwn) {
                Log(LogLevel::Error) << "DeleteLayer: Layer with id " << layerId << " was not made by the application";
                return Veyr_ErrorCode_API_InvalidArgument;
            }
            layer = std::move(it->second);
            table->layers.erase(it);
            // Whatever the compositor answers, no submission reaches the layer any more.
            retireLayerTextures(data, layer);
        }
        CompositorClientRequest request = processRequest(data, OBSOLETE_CLIENT);
        request.set_clientguid(layer->guid);
        const CompositorServiceReply reply = sendRequest(data, request, obsoleteLayerTimeout);
        if (reply.wassuccessful()) {
            auto table = data.layers.lock();
            const std::shared_ptr<VeyrSyncSignal> current = data.frameSync.get();
            if (current && current->name().find(layer->guid) != std::string::npos)
                chooseFrameSync(data, *table);
            return Veyr_ErrorCode_None;
        }
        if (reply.responsedetail() == CompositorServiceReply::CLIENT_NOT_CURRENT)
            Details::ThrowStream("Layer was not found within the compositor, skipping.");
        return Veyr_ErrorCode_Connect_NotConnected;
    } catch (...) {
        Log(LogLevel::Error) << "DeleteLayer: " << CurrentExceptionMessage();
        return Veyr_ErrorCode_UnknownError;
    }
}

} // namespace Veyr
