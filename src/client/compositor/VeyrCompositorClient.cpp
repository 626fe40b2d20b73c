// The compositor client's construction and destruction, and the queries of its state.
#include "client/compositor/VeyrCompositorClient.h"

#include "client/compositor/CompositorClientData.h"
#include "client/compositor/CompositorExchange.h"
#include "client/headset/ClientHeadset.h"
#include "common/Config.h"
#include "common/ConfigKeys.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/NamedThread.h"
#include "common/ProcessUtils.h"

namespace Veyr {

VeyrCompositorClient::VeyrCompositorClient(AppLifecycleManager& manager, bool ownSharedMem)
    : manager_(manager), data_(std::make_unique<VeyrCompositorClientData>()), ownSharedMem_(ownSharedMem)
{
    data_->lastRenderPose.lock()->orientation.w = 1.0f;
    data_->processId = GetProcessId();
    data_->requester = std::make_unique<RemoteRequester>(manager, "Compositor",
                                                         Config<ConfigKeys::compositorClientPort>::value());
    Log(LogLevel::Debug) << "Creating a compositor client (" << static_cast<const void*>(this) << ")";
    // Read for its log of the key's source only; nothing here depends on it.
    (void)Config<ConfigKeys::compositorClientDetailedLogging>::value();
    data_->heartbeatThread = makeNamedThread("CompositorHeartbeat", heartbeatThreadFunc, std::ref(*data_));
}

VeyrCompositorClient::VeyrCompositorClient(NotNull<std::shared_ptr<ClientHeadset>> headset)
    : VeyrCompositorClient(headset->appLifecycleManager(), false)
{
    data_->headset = std::move(headset).release();
}

VeyrCompositorClient::~VeyrCompositorClient()
{
    Log(LogLevel::Debug) << "Destroying compositor client (" << static_cast<const void*>(this) << ")";
    beginClosing();
    unregisterProcess(*data_);

    try {
        *data_->heartbeatRunning.lock() = false;
        data_->heartbeatWake.notify_one();
        // The heartbeat may be inside an exchange with a compositor that stopped partway
        // through a reply: once the grace has passed, the requester's kill signal ends that
        // exchange (and fails every later one at once) before the join.
        {
            auto ended = data_->heartbeatEnded.lock();
            const auto until = std::chrono::steady_clock::now() + closingReplyGrace;
            while (!*ended && data_->heartbeatEndedWake.wait_until(ended.uniqueLock(), until) != std::cv_status::timeout) {
            }
            if (!*ended) {
                ended.uniqueLock().unlock();
                data_->requester->stop();
            }
        }
        data_->heartbeatThread.join();
    } catch (...) {
        Log(LogLevel::Error) << "~VeyrCompositorClient: " << CurrentExceptionMessage();
        LogFatalException("~VeyrCompositorClient");
    }
    data_->requester.reset();
    // The graphics objects go while nothing else can reach them; a publication still waiting
    // is dropped, since its layers are about to go.
    destroyBackendState(*data_);
    data_->deferredPublication = nullptr;
    data_->frameSync.replace(nullptr);
    data_->headset.reset();
    // The layers, and with them their mappings, go with the data.
}

void VeyrCompositorClient::beginClosing()
{
    // The handle's destroy and the destructor run one after the other (the destroy holds an
    // owner), so the two stores need no lock; the first start counts.
    if (data_->closing.load())
        return;
    data_->closingSince.store(std::chrono::steady_clock::now().time_since_epoch().count());
    data_->closing.store(true);
}

bool VeyrCompositorClient::isReady() const
{
    return data_->status.load() == Veyr_ErrorCode_None;
}

Veyr_ErrorCode VeyrCompositorClient::getAdapterId(Veyr_AdapterId& out)
{
    return refreshAdapterId(*data_, &out);
}

Veyr_Pose VeyrCompositorClient::getLastRenderPose() const
{
    return *data_->lastRenderPose.lock();
}

void VeyrCompositorClient::createLayer(const VeyrCompositorLayerCreateInfo& info, Veyr_CompositorLayer& out)
{
    Veyr::createLayer(*data_, ownSharedMem_, info, out, LayerUser::Application);
}

Veyr_ErrorCode VeyrCompositorClient::deleteLayer(int layerId)
{
    // The client's own users (the runtime's programs) may delete any layer of it.
    return Veyr::deleteLayer(*data_, layerId, LayerUser::Client);
}

} // namespace Veyr
