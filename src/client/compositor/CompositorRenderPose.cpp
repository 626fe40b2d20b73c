// The render-pose wait that paces the application to the compositor's frames, and the backend
// state submission draws with: given, queried, and released with the client.
#include "client/compositor/CompositorClientData.h"

#include "client/headset/ClientHeadset.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "common/VeyrSyncSignal.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>

namespace Veyr {
namespace {

constexpr std::chrono::milliseconds kFrameSyncWait{200};

// After a failure the caller is likely to call again at once; the pause keeps a loop of
// failing waits from spinning a core.
void pauseAfterFailure()
{
    timespec rest{0, 1000000};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// The steps of the wait that may throw; waitResult is what the frame-sync wait gave.
Veyr_ErrorCode waitAndFetchPose(VeyrCompositorClientData& data, Veyr_Pose* pose, WaitResult& waitResult)
{
    if (Exclusive<BackendInfo>* holder = backendState(data)) {
        // Under the submission lock, as a submit publishes: no submit copies into the buffers,
        // or finds the publication gone but the group not yet flipped, until it has run.
        std::lock_guard<std::mutex> serial(data.submission);
        // Got behind a submit once the destroy had begun: no wait on the compositor begins.
        if (data.closing.load())
            return Veyr_ErrorCode_API_InvalidArgument;
        std::function<void()> publication;
        {
            // The backend state's lock orders this against the submission that stored the
            // publication; the layer table's lock is not needed, since the group holds its
            // layers and their blocks.
            auto state = holder->lock();
            if (std::unique_ptr<IFence> fence = std::move(state->textureCopy.pendingFence)) {
                fence->wait();
                state->pendingRetired.clear();
            }
            // Taken out before it runs: a publication that fails is not tried again forever.
            publication = std::move(data.deferredPublication);
            data.deferredPublication = nullptr;
        }
        // Its block locks are waited for without the backend state's lock: the application's
        // unlock takes the layer table while it holds a block lock, and a submit holds the table
        // while it waits for the backend state.
        if (publication)
            publication();
    }

    const int32_t status = data.status.load();
    if (status != Veyr_ErrorCode_None)
        return static_cast<Veyr_ErrorCode>(status);

    // Nor does a wait for the compositor's frame begin once the destroy has.
    if (data.closing.load())
        return Veyr_ErrorCode_API_InvalidArgument;
    // Before the first layer there is no signal; the wait then fails as on any invalid one.
    std::shared_ptr<VeyrSyncSignal> frameSync = data.frameSync.get();
    VeyrSyncSignal none;
    // A time-out is no error: the pose is then as fresh as it gets.
    waitResult = (frameSync ? *frameSync : none).waitForSignal(kFrameSyncWait);

    if (!pose)
        return Veyr_ErrorCode_None;
    const Veyr_ErrorCode fetched = data.headset->fetchPoseData(nullptr);
    if (fetched != Veyr_ErrorCode_None)
        return fetched;
    Veyr_Pose current{};
    current.orientation.w = 1.0f;
    const Veyr_ErrorCode got = data.headset->getHMDPose(current);
    if (got != Veyr_ErrorCode_None)
        return got;
    *data.lastRenderPose.lock() = current;
    *pose = current;
    return Veyr_ErrorCode_None;
}

} // namespace

Veyr_ErrorCode VeyrCompositorClient::waitForRenderPose(Veyr_Pose* pose)
{
    VeyrCompositorClientData& data = *data_;
    if (pose && !data.headset) {
        Log(LogLevel::Error) << "Can not obtain render pose without a ClientHeadset";
        return Veyr_ErrorCode_UnknownError;
    }
    Trace::logWaitForRenderPose_Start();
    const auto start = std::chrono::steady_clock::now();
    WaitResult waitResult{0};
    Veyr_ErrorCode result = Veyr_ErrorCode_UnknownError;
    try {
        result = waitAndFetchPose(data, pose, waitResult);
    } catch (...) {
        Log(LogLevel::Error) << "Error submitting: " << CurrentExceptionMessage();
        pauseAfterFailure();
        result = Veyr_ErrorCode_UnknownError;
    }
    try {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        Trace::logWaitForRenderPose_End(waitResult, static_cast<uint64_t>(elapsed.count()));
    } catch (...) {
        Log(LogLevel::Error) << "Error submitting: " << CurrentExceptionMessage();
        return Veyr_ErrorCode_UnknownError;
    }
    return result;
}

void VeyrCompositorClient::setBackend(IRenderingBackend* backend)
{
    if (!backend)
        Details::ThrowStream("no backend");
    // The table's lock orders this against the first submit, which may be making a borrowed
    // backend at this moment.
    auto table = data_->layers.lock();
    if (Exclusive<BackendInfo>* holder = backendState(*data_)) {
        if (holder->lock()->backend == backend)
            return;
        Details::ThrowStream("Compositor client changing backends");
    }
    makeBackendState(*data_, nullptr, backend);
}

bool VeyrCompositorClient::hasBackend() const
{
    return backendState(*data_) != nullptr;
}

void destroyBackendState(VeyrCompositorClientData& data)
{
    if (!data.backendInfo)
        return;
    try {
        auto state = data.backendInfo->lock();
        IRenderingBackend* backend = state->backend;
        backend->cacheState();
        state->textureCopy.entity.reset();
        state->textureCopy.camera.reset();
        state->textureCopy.meshes.clear();
        state->textureCopy.pendingFence.reset();
        state->pendingRetired.clear();
        state->retired.clear();
        for (auto& entry : state->sharedTextures)
            releaseLayerTextures(entry.second);
        state->sharedTextures.clear();
        backend->restoreState();
        // Last: a borrowed backend takes its device with it.
        state->ownedBackend.reset();
    } catch (...) {
        Log(LogLevel::Error) << "~VeyrCompositorClient: " << CurrentExceptionMessage();
    }
    data.backendInfoMade.store(nullptr, std::memory_order_release);
    data.backendInfo.reset();
}

} // namespace Veyr
