// Frame submission: each eye of each listed layer is copied into a render texture the
// compositor can open, described in the layer's block, and a layer whose both eyes are copied
// is published by flipping its buffer index.
#include "client/compositor/CompositorClientData.h"

#include "common/Config.h"
#include "common/ConfigKeys.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/NotNull.h"
#include "common/ThrowStream.h"
#include "render/Texture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Veyr {
namespace {

using LayerGroup = std::vector<std::shared_ptr<ClientLayerInfo>>;

// Runs its function once: when told to, or at the latest when it goes. The submission's one
// restoreState per call, whatever way the call leaves.
class ScopeExit {
public:
    // Engaged by assigning a guard that holds a function.
    ScopeExit() = default;
    explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
    ScopeExit(ScopeExit&& other) noexcept : f_(std::move(other.f_)) { other.f_ = nullptr; }
    // Assigning to a guard that has not run runs it first.
    ScopeExit& operator=(ScopeExit&& other) noexcept
    {
        if (this != &other) {
            runQuietly();
            f_ = std::move(other.f_);
            other.f_ = nullptr;
        }
        return *this;
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { runQuietly(); }

    explicit operator bool() const { return static_cast<bool>(f_); }

    // May throw what the function throws; it is not run again.
    void run()
    {
        std::function<void()> f = std::move(f_);
        f_ = nullptr;
        if (f)
            f();
    }

private:
    void runQuietly() noexcept
    {
        try {
            run();
        } catch (...) {
            Log(LogLevel::Error) << "Error restoring graphics state: " << CurrentExceptionMessage();
        }
    }

    std::function<void()> f_;
};

int64_t submitClockNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SubmitClock::now().time_since_epoch()).count();
}

// Moves the textures of layers that are gone from the table (their last holder let go) to the
// retired ones. Under the backend state's lock.
void retireGoneLayers(BackendInfo& state)
{
    for (auto it = state.sharedTextures.begin(); it != state.sharedTextures.end();) {
        if (it->first.expired()) {
            state.retired.textures.push_back(std::move(it->second));
            it = state.sharedTextures.erase(it);
        } else {
            ++it;
        }
    }
}

// What a fence covers: released under the backend state's lock once the fence was waited for,
// handed back to the retired ones when the wait did not finish.
class ReleasedAfterFence {
public:
    explicit ReleasedAfterFence(Exclusive<BackendInfo>& holder) : holder_(holder) {}
    ReleasedAfterFence(const ReleasedAfterFence&) = delete;
    ReleasedAfterFence& operator=(const ReleasedAfterFence&) = delete;
    ~ReleasedAfterFence()
    {
        if (retired.empty())
            return;
        auto state = holder_.lock();
        if (waited)
            retired.clear();
        else
            state->retired.append(std::move(retired));
    }

    BackendInfo::Retired retired;
    bool waited = false;

private:
    Exclusive<BackendInfo>& holder_;
};

// The group publication: every layer's buffer index flips under its block's lock, in list
// order, then the frame counts. The whole group has one bound for its locks, counted from here:
// a compositor that keeps many of them held delays the frame by the bound once, not once per
// layer. A block lock not taken by then throws; the layers before it stay flipped. Runs without
// the layer table's lock: the application's unlock takes the table while it still holds a block
// lock, so a wait for that lock under the table would stall both until the bound ran out. Nor
// under the backend state's lock (a deferred group's, in the render-pose wait), which a submit
// waits for while it holds the table. The client's closing ends the waits too.
void publishGroup(const LayerGroup& group, FramesPerNSeconds& frameRate, const std::atomic<bool>& closing)
{
    const auto end = std::chrono::steady_clock::now() + kLayerBlockLockBound;
    for (const auto& layer : group)
        flipLayerBuffer(*layer->block, layer->holders, end, &closing);
    frameRate.update(SubmitClock::now());
    Trace::logClientFrameIncrement();
}

// The identifier's bytes as the words they are stored in; may_alias, since the record is
// reached through them.
using IdentifierWord = uint64_t __attribute__((may_alias));
static_assert(sizeof(RenderTextureIdSharedMem) % sizeof(IdentifierWord) == 0);
static_assert(offsetof(CompositorLayerEyeRecord, renderTexture) == 0 &&
                  alignof(CompositorLayerEyeRecord) >= alignof(IdentifierWord),
              "the identifier opens a record aligned for its words");

// Stores the identifier after everything written to the record before it. The release fence
// orders every earlier store of this thread before each of the atomic stores that follow it,
// for the compiler and for the processor alike (a plain store after plain stores is kept in
// order by neither on Arm): a compositor that reads a word of the new identifier with acquire
// ordering (or plainly, followed by an acquire fence) sees the whole record written before it.
void storeIdentifierLast(RenderTextureIdSharedMem& to, const RenderTextureIdSharedMem& from)
{
    constexpr size_t kWords = sizeof from / sizeof(IdentifierWord);
    IdentifierWord words[kWords];
    std::memcpy(words, &from, sizeof from);
    IdentifierWord* out = reinterpret_cast<IdentifierWord*>(&to);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i)
        __atomic_store_n(&out[i], words[i], __ATOMIC_RELAXED);
}

void writeEyeRecord(CompositorLayerEyeRecord& record, ClientLayerInfo& layer, const Veyr_Pose& pose,
                    const RenderTextureId& id)
{
    // The identifier goes last, stored with release ordering: the compositor takes a record
    // whose identifier it knows as complete, and the identifier only names a new texture the
    // first time round. Later frames store the same identifier again; what publishes them is
    // the buffer index's flip, a release store under the block's lock.
    record.submitTimeNs = submitClockNanoseconds();
    record.frameNumber = ++layer.frameCounter;
    record.zero = 0;
    record.poseId = pose.id;
    record.poseTimestamp = pose.timestamp;
    const float orientation[4] = {pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w};
    std::memcpy(record.orientation, orientation, sizeof orientation);
    const auto put = [](float (&to)[3], const Veyr_Vec3& v) {
        to[0] = v.x;
        to[1] = v.y;
        to[2] = v.z;
    };
    put(record.angularVelocity, pose.angularVelocity);
    put(record.angularAcceleration, pose.angularAcceleration);
    put(record.position, pose.position);
    put(record.velocity, pose.velocity);
    put(record.acceleration, pose.acceleration);
    storeIdentifierLast(record.renderTexture, id.toSharedMem());
}

// Copies one eye. Runs under the layer table's lock; takes the backend state's lock for the
// whole copy. May throw.
Veyr_ErrorCode submitCommon(AppLifecycleManager& manager, VeyrCompositorClientData& data,
                            const std::shared_ptr<ClientLayerInfo>& layer, Veyr_Eye eye,
                            const Veyr_CompositorTexture& texture, const Veyr_TextureBounds& bounds,
                            const Veyr_Pose& pose, ScopeExit& restore)
{
    Trace::logInternalSubmit();

    if (!data.backendInfo) {
        std::shared_ptr<IRenderingBackend> borrowed = IRenderingBackend::createBackendFromExistingContext(manager, texture);
        // The factory has said why it refused the texture.
        if (!borrowed)
            return Veyr_ErrorCode_Compositor_UnableToCreateDeviceAndContext;
        IRenderingBackend* backend = borrowed.get();
        makeBackendState(data, std::move(borrowed), backend);
    }

    auto state = data.backendInfo->lock();
    IRenderingBackend& backend = *state->backend;

    if (texture.graphicsAPI == Veyr_GraphicsAPI_DirectX) {
        auto adapter = data.adapterId.lock();
        if (!adapter->hasValue()) {
            Log(LogLevel::Warning) << "Compositor does not have adapter ID ready by submit";
            data.wrongAdapterReported = false;
        } else if (**adapter == backend.getAdapterId()) {
            data.wrongAdapterReported = false;
        } else {
            if (!data.wrongAdapterReported) {
                Log(LogLevel::Error) << "Client running on incorrect GPU for headset.";
                data.wrongAdapterReported = true;
            }
            return Veyr_ErrorCode_Compositor_DeviceMismatch;
        }
    }

    if (!restore) {
        backend.cacheState();
        // Run after this copy's lock is gone, so it takes the lock again: every use of the
        // backend stays serialized, a fence wait of the render-pose wait included.
        restore = ScopeExit([holder = data.backendInfo.get()] { holder->lock()->backend->restoreState(); });
    }

    // The index is the compositor's to write as well: anything but 0 or 1 is refused before
    // it selects a record or a texture.
    const uint8_t index = loadBufferIndex(*layer->block);
    if (eye != Veyr_Eye_Left && eye != Veyr_Eye_Right)
        return Veyr_ErrorCode_Compositor_NoEyeSpecifiedForSubmit;
    if (index >= 2)
        Details::ThrowStream("invalid texture index: ") << int(index);
    CompositorLayerEyeRecord& record = layerEyeRecord(*layer->block, eye == Veyr_Eye_Left ? 0 : 1, index);

    BackendInfo::SharedTexture& shared = state->sharedTextures[layer][index][eye];
    if (!shared.renderTexture) {
        // The resolution is the compositor's, checked positive when the layer was made; a side
        // past the device's limit is the backend's to refuse (and to name) before it makes
        // anything, since a driver may crash on such an image rather than refuse it.
        shared.renderTexture = backend.createRenderTexture(data.layerWidth, data.layerHeight, SharedTextureAccess::Write,
                                                           RenderTargetOptions(), TextureSharingOptions());
        if (!shared.renderTexture) {
            Log(LogLevel::Error) << "Unable to create shared render texture";
            return Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice;
        }
        shared.renderPass = shared.renderTexture->createRenderPass(nullptr, nullptr);
    }
    if (!shared.renderPass) {
        Log(LogLevel::Error) << "Unable to create shared render pass";
        return Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice;
    }

    BackendInfo::TextureCopy& copy = state->textureCopy;
    if (!copy.entity) {
        copy.entity = NotNull<std::shared_ptr<IEntity>>(backend.createEntity()).release();
        copy.entity->setShader(Shader::PureTexture);
    }
    if (!copy.camera)
        copy.camera = backend.createCamera(glm::mat4(1.0f), Optional<Rect<int>>());

    std::shared_ptr<IMesh> mesh = copy.meshes.find(bounds);
    if (!mesh) {
        Rect<float> rect{bounds.left, bounds.top, bounds.right, bounds.bottom};
        // Texture coordinates that run bottom-up see the application's top at the bottom.
        if (backend.constants().flipTextureY)
            std::swap(rect.y0, rect.y1);
        mesh = NotNull<std::shared_ptr<IMesh>>(backend.createRectangleMesh(rect)).release();
        if (std::shared_ptr<IMesh> dropped = copy.meshes.add(bounds, mesh)) {
            // An earlier copy may still draw it: it goes with the next fence waited for.
            state->retired.meshes.push_back(std::move(dropped));
            // Copies that complete no group wait for no fence; one of our own keeps what they
            // retire from piling up.
            if (state->retired.meshes.size() > RectangleMeshCache::capacity) {
                if (std::unique_ptr<IFence> fence = backend.injectGpuFence())
                    fence->wait();
                state->retired.clear();
            }
        }
    }
    copy.entity->setMesh(std::move(mesh));

    std::shared_ptr<ITexture> application = backend.createTextureFromPointer(texture);
    if (!application)
        return Veyr_ErrorCode_Compositor_UnableToUseTexture;
    copy.entity->setTexture(std::move(application));

    {
        std::unique_ptr<IRenderPass> pass = shared.renderTexture->createRenderPass(copy.camera, copy.entity);
        if (!pass) {
            Log(LogLevel::Error) << "Unable to create shared render pass";
            return Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice;
        }
        // The group's fence covers the copy; nothing waits for it here.
        pass->drawWithoutWaiting(LoadAction::Discard);
    }

    writeEyeRecord(record, *layer, pose, shared.renderTexture->id());
    return Veyr_ErrorCode_None;
}

// Steps of one submission under the layer table's lock; the group list and the restore guard
// are the caller's, so that it can release them in order whatever happens here. A group to
// publish at once is left in `ready`, whose fence was waited for, for the caller to publish once
// it has released the table.
Veyr_ErrorCode copyAndPublish(AppLifecycleManager& manager, VeyrCompositorClientData& data, LayerInfo& table,
                              const Veyr_CompositorLayerSubmitInfo* layers, size_t count, LayerGroup& group,
                              LayerGroup& ready, ScopeExit& restore)
{
    group.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const Veyr_CompositorLayerSubmitInfo& entry = layers[i];
        const auto found = table.layers.find(entry.layerId);
        if (found == table.layers.end()) {
            Log(LogLevel::Warning) << "Invalid layerId (" << int64_t(entry.layerId) << ") provided to group submit.";
            continue;
        }
        const std::shared_ptr<ClientLayerInfo>& layer = found->second;

        if (entry.left.texture) {
            if (layer->leftCopied && !layer->rightCopied)
                Log(LogLevel::Warning) << "Multiple left buffers submitted without a right buffer";
            const Veyr_ErrorCode result = submitCommon(manager, data, layer, Veyr_Eye_Left, *entry.left.texture,
                                                       entry.left.bounds, entry.pose, restore);
            if (result != Veyr_ErrorCode_None)
                return result;
            layer->leftCopied = true;
        }
        if (entry.right.texture) {
            if (layer->rightCopied && !layer->leftCopied)
                Log(LogLevel::Warning) << "Multiple right buffers submitted without a left buffer";
            const Veyr_ErrorCode result = submitCommon(manager, data, layer, Veyr_Eye_Right, *entry.right.texture,
                                                       entry.right.bounds, entry.pose, restore);
            if (result != Veyr_ErrorCode_None)
                return result;
            layer->rightCopied = true;
        }
        // A layer named by several entries joins the group once: its buffer index flips once
        // per submit, with the last entry's copies standing.
        if (layer->leftCopied && layer->rightCopied) {
            if (std::find(group.begin(), group.end(), layer) == group.end())
                group.push_back(layer);
            layer->leftCopied = false;
            layer->rightCopied = false;
        }
    }
    if (group.empty())
        return Veyr_ErrorCode_None;

    // A group exists only after a copy, so the backend state does too.
    std::unique_ptr<IFence> fence;
    ReleasedAfterFence released(*data.backendInfo);
    {
        auto state = data.backendInfo->lock();
        fence = state->backend->injectGpuFence();
        if (data.deferredPublication) {
            Log(LogLevel::Warning) << "Submit was called without signaling to swap compositor buffers.";
            return Veyr_ErrorCode_Compositor_NotSwapped;
        }
        // What was retired until now is last used by work before this fence.
        retireGoneLayers(*state);
        if (fence && fence->allowsDeferredPublication() &&
            Config<ConfigKeys::compositorClientSyncSubmit>::value()) {
            state->textureCopy.pendingFence = std::move(fence);
            state->pendingRetired.append(std::move(state->retired));
            data.deferredPublication = [group = std::move(group), frameRate = &data.frameRate, closing = &data.closing] {
                publishGroup(group, *frameRate, *closing);
            };
            return Veyr_ErrorCode_None;
        }
        released.retired.append(std::move(state->retired));
    }
    if (fence)
        fence->wait();
    released.waited = true;
    ready = std::move(group);
    return Veyr_ErrorCode_None;
}

} // namespace

Exclusive<BackendInfo>& makeBackendState(VeyrCompositorClientData& data, std::shared_ptr<IRenderingBackend> owned,
                                         IRenderingBackend* backend)
{
    auto holder = std::make_unique<Exclusive<BackendInfo>>();
    {
        auto state = holder->lock();
        state->ownedBackend = std::move(owned);
        state->backend = backend;
    }
    data.backendInfo = std::move(holder);
    data.backendInfoMade.store(data.backendInfo.get(), std::memory_order_release);
    return *data.backendInfo;
}

void BackendInfo::Retired::append(Retired&& other)
{
    for (LayerTextures& layer : other.textures)
        textures.push_back(std::move(layer));
    for (std::shared_ptr<IMesh>& mesh : other.meshes)
        meshes.push_back(std::move(mesh));
    other.textures.clear();
    other.meshes.clear();
}

void BackendInfo::Retired::clear()
{
    for (LayerTextures& layer : textures)
        releaseLayerTextures(layer);
    textures.clear();
    meshes.clear();
}

void releaseLayerTextures(BackendInfo::LayerTextures& textures)
{
    // Each pass draws into its texture, so it goes first.
    for (int buffer = 1; buffer >= 0; --buffer) {
        for (Veyr_Eye eye : {Veyr_Eye_Right, Veyr_Eye_Left}) {
            BackendInfo::SharedTexture& shared = textures[static_cast<size_t>(buffer)][eye];
            shared.renderPass.reset();
            shared.renderTexture.reset();
        }
    }
}

void retireLayerTextures(VeyrCompositorClientData& data, const std::shared_ptr<ClientLayerInfo>& layer)
{
    Exclusive<BackendInfo>* holder = backendState(data);
    if (!holder)
        return;
    auto state = holder->lock();
    auto entry = state->sharedTextures.find(layer);
    if (entry == state->sharedTextures.end())
        return;
    state->retired.textures.push_back(std::move(entry->second));
    state->sharedTextures.erase(entry);
}

Veyr_ErrorCode VeyrCompositorClient::submitGroup(const Veyr_CompositorLayerSubmitInfo* layers, size_t count)
{
    Trace::logClientSubmit();
    if (count == 0) {
        Log(LogLevel::Warning) << "Group submitted with layerCount set to 0.";
        return Veyr_ErrorCode_API_InvalidArgument;
    }
    if (!layers) {
        Log(LogLevel::Warning) << "VeyrCompositorClient::submitGroup called with null";
        return Veyr_ErrorCode_API_NullInPointer;
    }
    const int32_t status = data_->status.load();
    if (status != Veyr_ErrorCode_None)
        return static_cast<Veyr_ErrorCode>(status);

    std::string failure;
    Veyr_ErrorCode result = Veyr_ErrorCode_UnknownError;
    try {
        // Held to the end: the next submission copies into the buffers only after this one's
        // publication, which runs after the table's lock is released.
        std::lock_guard<std::mutex> serial(data_->submission);
        // A submit that got the lock behind others once the destroy had begun would wait for
        // the compositor anew: it ends as a call on a handle already gone.
        if (data_->closing.load())
            return Veyr_ErrorCode_API_InvalidArgument;
        LayerGroup ready;
        {
            auto table = data_->layers.lock();
            LayerGroup group;
            ScopeExit restore;
            try {
                result = copyAndPublish(manager_, *data_, *table, layers, count, group, ready, restore);
            } catch (...) {
                failure = CurrentExceptionMessage();
                result = Veyr_ErrorCode_UnknownError;
            }
            // The group first, then the application's graphics state, then the table.
            group.clear();
            if (restore) {
                try {
                    restore.run();
                } catch (...) {
                    if (result != Veyr_ErrorCode_UnknownError)
                        failure = CurrentExceptionMessage();
                    result = Veyr_ErrorCode_UnknownError;
                }
            }
        }
        // The copies are complete (their fence was waited for), whatever the restore did.
        if (!ready.empty()) {
            try {
                publishGroup(ready, data_->frameRate, data_->closing);
            } catch (...) {
                if (result != Veyr_ErrorCode_UnknownError)
                    failure = CurrentExceptionMessage();
                result = Veyr_ErrorCode_UnknownError;
            }
        }
    } catch (...) {
        failure = CurrentExceptionMessage();
        result = Veyr_ErrorCode_UnknownError;
    }
    if (result == Veyr_ErrorCode_UnknownError) {
        Log(LogLevel::Error) << "Error submitting: " << failure;
        return Veyr_ErrorCode_UnknownError;
    }
    return result;
}

} // namespace Veyr
