// The state the compositor client shares with its heartbeat thread: the layer table, the
// connection state, the adapter id, the channel and the frame-sync signal.
#pragma once

#include "client/compositor/CompositorBackendInfo.h"
#include "client/compositor/CompositorLayerSharedMem.h"
#include "client/compositor/FrameSyncSlot.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "ServerClientCommon/RemoteRequester.h"
#include "ServerClientCommon/SharedMemory.h"
#include "common/Exclusive.h"
#include "common/Optional.h"
#include "common/Trace.h"
#include "render/AdapterId.h"

#include <VeyrClient.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Veyr {

class ClientHeadset;

// One layer. Held by shared pointer: a deletion that races a submission leaves the block
// mapped until the last user lets go; a block the client made is then removed.
struct ClientLayerInfo {
    ClientLayerInfo(ConstSharedMemory mapping, std::string guid, const VeyrCompositorLayerCreateInfo& info)
        : mapping(std::move(mapping)), guid(std::move(guid)), createInfo(info)
    {
    }

    ConstSharedMemory mapping;
    std::string guid;
    VeyrCompositorLayerCreateInfo createInfo;
    // Made by the client for itself (the mirror's layer), not by the application, whose
    // deletions refuse it.
    bool clientsOwn = false;
    int64_t frameCounter = 0;
    // Which threads of this process hold the block's lock; before heldLock, which points at it.
    LayerBlockHolders holders;
    // Set while this process holds the block's lock through VeyrCompositorClient::lock (the
    // mirror); heldLock is that lock, released by unlock on the thread that took it.
    bool locked = false;
    Optional<LayerBlockLock<LayerBlock>> heldLock;
    bool leftCopied = false;
    bool rightCopied = false;
    // The mapping's start; the region is always opened read-write.
    LayerBlock* block = nullptr;
    // The requester's number of the connection the layer was last registered on (the one its
    // registration was written on), whose compositor may hold the block's lock; 0 once the
    // lock has been freed for that connection's end and no registration has succeeded since.
    // Under the layer table's lock once the layer is in the table.
    uint64_t connection = 0;
};

struct LayerInfo {
    // Ordered by ascending id, which is the order of re-registration.
    std::map<int32_t, std::shared_ptr<ClientLayerInfo>> layers;
    int32_t nextLayerId = 1;

    // Throws "Layer with id <id> not found".
    std::shared_ptr<ClientLayerInfo> layerById(int id) const;
};

// Lock order: a submission, then the layer table, then the backend state, then the adapter id; the frame-sync
// slot's own lock is innermost and held only to copy or swap its pointer. A block lock is never waited for
// under the layer table's lock, since the mirror's unlock takes the table while it holds one, nor under the
// backend state's, which a submit waits for while it holds the table.
struct VeyrCompositorClientData {
    int32_t processId = 0;
    // Held by each group submit throughout, around the layer table's lock: its copies and its
    // publication, which waits for block locks after the table's lock is released, stay one
    // step that no other submit's copies enter. The render-pose wait holds it around a deferred
    // publication in the same way.
    std::mutex submission;
    Exclusive<LayerInfo> layers;
    FramesPerNSeconds frameRate{"CompositorClient", 5000, -1.0f};
    Exclusive<Optional<AdapterId>> adapterId;
    bool wrongAdapterReported = false;
    std::shared_ptr<ClientHeadset> headset;
    // 0 while connected, Compositor_DisconnectedFromRuntime otherwise; written only by the
    // heartbeat thread.
    std::atomic<int32_t> status{Veyr_ErrorCode_Compositor_DisconnectedFromRuntime};
    // Written by every render-pose wait, read by getLastRenderPose, from any threads.
    Exclusive<Veyr_Pose> lastRenderPose;
    std::thread heartbeatThread;
    Exclusive<bool> heartbeatRunning{true};
    std::condition_variable heartbeatWake;
    // Set by the heartbeat thread as it ends, so that the destructor can bound its wait before
    // it ends the exchange the thread may be stuck in.
    Exclusive<bool> heartbeatEnded{false};
    std::condition_variable heartbeatEndedWake;
    // Set by beginClosing: steady-clock ticks of the start stored before the flag.
    std::atomic<bool> closing{false};
    std::atomic<int64_t> closingSince{0};
    // Exchanges under way on any thread, from the request's sending to the end of the wait for
    // its reply.
    std::atomic<int> exchangesUnderWay{0};
    std::unique_ptr<RemoteRequester> requester;
    FrameSyncSlot frameSync;
    // The resolution of the layer created last; written and read under the layer table's lock.
    int32_t layerWidth = 0;
    int32_t layerHeight = 0;
    // Null until the first submit or setBackend; then kept until the client goes. Made only
    // under the layer table's lock; a reader without that lock goes through backendState().
    std::unique_ptr<Exclusive<BackendInfo>> backendInfo;
    // backendInfo's holder once made, for the readers that do not hold the layer table's lock
    // (the render-pose wait, hasBackend): the pointer is published after the holder is built.
    std::atomic<Exclusive<BackendInfo>*> backendInfoMade{nullptr};
    // A group publication left for waitForRenderPose; empty when none. Read and written under
    // the backend state's lock (it exists only once a backend made the group's fence), and run
    // after that lock is released, under the submission lock.
    std::function<void()> deferredPublication;
    // The mirror of this client (veyr_c_0): its layer (id 0 until made) and whether its
    // textures exist. Each client has its own, so a new client never reads a dead one's layer.
    // Read and written only under mirrorCall, which one veyr_c_0 call holds throughout.
    std::mutex mirrorCall;
    Veyr_CompositorLayer mirrorLayer{};
    bool mirrorTexturesMade = false;
};

constexpr int32_t compositorProtocolVersion = 21;

// The body of the "CompositorHeartbeat" thread; returns once heartbeatRunning is cleared.
void heartbeatThreadFunc(VeyrCompositorClientData& data);
// One cycle of it: the keep-alive while connected, else the whole registration. Throws only
// for the heartbeat's own failures (posting the frame-sync signal, a lock).
void heartbeatCycle(VeyrCompositorClientData& data);
// The process's unregistration at destruction; logs its outcome, throws nothing.
void unregisterProcess(VeyrCompositorClientData& data);

// The backend state once submission or setBackend made it, else null; any thread.
inline Exclusive<BackendInfo>* backendState(const VeyrCompositorClientData& data)
{
    return data.backendInfoMade.load(std::memory_order_acquire);
}
// Makes the backend state; the caller holds the layer table's lock and has seen none.
Exclusive<BackendInfo>& makeBackendState(VeyrCompositorClientData& data, std::shared_ptr<IRenderingBackend> owned,
                                         IRenderingBackend* backend);
// Releases the backend state at the client's destruction, while the application's graphics
// state is saved: the drawing objects, then the shared textures, then the borrowed backend.
void destroyBackendState(VeyrCompositorClientData& data);
// Hands a deleted layer's shared textures to the retired ones, which the next fence that
// submission waits for releases; no graphics call here, so any thread may delete a layer. The
// caller holds the layer table's lock.
void retireLayerTextures(VeyrCompositorClientData& data, const std::shared_ptr<ClientLayerInfo>& layer);
// Releases one layer's shared textures: passes before their textures, buffer 1 before 0, right
// before left. Under the backend state's lock.
void releaseLayerTextures(BackendInfo::LayerTextures& textures);

// Who asks for a layer operation: the application (through the exported calls) or the client
// for itself. The application's deletion refuses a layer the client made for itself.
enum class LayerUser { Application, Client };

// The layer operations of the client, on its data.
void createLayer(VeyrCompositorClientData& data, bool ownSharedMem, const VeyrCompositorLayerCreateInfo& info,
                 Veyr_CompositorLayer& out, LayerUser user);
// API_NotRegistered for an unknown id; API_InvalidArgument, with an Error line, when the
// application names a layer the client made for itself.
Veyr_ErrorCode deleteLayer(VeyrCompositorClientData& data, int layerId, LayerUser user);
// Whether the layer is in the client's table.
bool hasLayer(VeyrCompositorClientData& data, int layerId);

} // namespace Veyr
