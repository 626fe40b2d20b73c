// The in-process client of the compositor service: keeps the process registered while the
// compositor runs, registers it again with all its layers when the compositor comes back, and
// creates and deletes layers.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/NotNull.h"

#include <VeyrClient.h>

#include <cstddef>

#include <cstdint>
#include <memory>

namespace Veyr {

class AppLifecycleManager;
class ClientHeadset;
class IRenderingBackend;
class ITexture;
struct VeyrCompositorClientData;

// A layer as the client describes it to the compositor; the flags go over unchanged.
struct VEYR_EXPORT VeyrCompositorLayerCreateInfo {
    int32_t type = 0; // a CompositorClientType of the protocol
    bool disableTimeWarp = false;
    bool disableBlending = false;
    bool disableFading = false;
    bool disableDistortion = false;
};

// Owned by one application component; every operation may be called from any application
// thread while the heartbeat thread runs beside them. Destroy it last: the destructor stops
// and joins the heartbeat. createLayer throws on a malformed or inconsistent reply; the other
// operations report failures as error codes.
class VEYR_EXPORT VeyrCompositorClient {
public:
    // ownSharedMem: the client makes each layer's block and names it to the compositor,
    // instead of opening the block the compositor names. Returns before any contact.
    VeyrCompositorClient(AppLifecycleManager& manager, bool ownSharedMem);
    explicit VeyrCompositorClient(NotNull<std::shared_ptr<ClientHeadset>> headset);
    ~VeyrCompositorClient();
    VeyrCompositorClient(const VeyrCompositorClient&) = delete;
    VeyrCompositorClient& operator=(const VeyrCompositorClient&) = delete;

    // The handle is going: from now on an exchange gives up a reply that has not come within a
    // short grace, so that a call still waiting on another thread returns and lets go of the
    // client. Any thread; calling it again changes nothing.
    void beginClosing();

    bool isReady() const;
    Veyr_ErrorCode getAdapterId(Veyr_AdapterId& out);
    Veyr_Pose getLastRenderPose() const;

    // On success writes the new layer's id and the resolution the compositor asks for; a
    // refusal (or no answer) leaves out untouched and adds nothing.
    void createLayer(const VeyrCompositorLayerCreateInfo& info, Veyr_CompositorLayer& out);
    Veyr_ErrorCode deleteLayer(int layerId);

    // Frame submission: copies the listed layers' eye textures into the client's shared render
    // textures and publishes every layer whose both eyes are copied. Never throws.
    Veyr_ErrorCode submitGroup(const Veyr_CompositorLayerSubmitInfo* layers, size_t count);
    // Finishes a deferred publication, waits up to 200 ms for the compositor's next frame and
    // gives the pose to render with; a null pose only waits. Never throws.
    Veyr_ErrorCode waitForRenderPose(Veyr_Pose* pose);
    // Submission uses this backend instead of borrowing one; the caller keeps it alive for the
    // client's lifetime. Throws "no backend" for null and "Compositor client changing backends"
    // when another backend is in use; the same one again changes nothing.
    void setBackend(IRenderingBackend* backend);
    // True once submission has a backend (after a submit or setBackend).
    bool hasBackend() const;

    // The mirror: makes a mirror layer's two textures and names them in its block; then, per
    // read, lock, getMirrorTexture, use, unlock. Each throws on failure.
    // Makes a mirror layer of the client's own, as createLayer does; the application's
    // deletion (the exported call) refuses it.
    void createMirrorLayer(Veyr_CompositorLayer& out);
    void createMirrorTexture(int layerId);
    void lock(int layerId);
    std::shared_ptr<ITexture> getMirrorTexture(int layerId);
    void unlock(int layerId);

    AppLifecycleManager& appLifecycleManager() const { return manager_; }
    // The state shared with the heartbeat, for the client's other operations and its tests.
    VeyrCompositorClientData& data() const { return *data_; }

private:
    AppLifecycleManager& manager_;
    std::unique_ptr<VeyrCompositorClientData> data_;
    bool ownSharedMem_;
};

} // namespace Veyr
