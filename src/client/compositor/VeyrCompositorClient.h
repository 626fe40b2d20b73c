// The in-process client of the compositor service: keeps the process registered while the
// compositor runs, registers it again with all its layers when the compositor comes back, and
// creates and deletes layers.
#pragma once

#include "common/NotNull.h"

#include <VeyrClient.h>

#include <cstdint>
#include <memory>

namespace Veyr {

class AppLifecycleManager;
class ClientHeadset;
struct VeyrCompositorClientData;

// A layer as the client describes it to the compositor; the flags go over unchanged.
struct VeyrCompositorLayerCreateInfo {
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
class VeyrCompositorClient {
public:
    // ownSharedMem: the client makes each layer's block and names it to the compositor,
    // instead of opening the block the compositor names. Returns before any contact.
    VeyrCompositorClient(AppLifecycleManager& manager, bool ownSharedMem);
    explicit VeyrCompositorClient(NotNull<std::shared_ptr<ClientHeadset>> headset);
    ~VeyrCompositorClient();
    VeyrCompositorClient(const VeyrCompositorClient&) = delete;
    VeyrCompositorClient& operator=(const VeyrCompositorClient&) = delete;

    bool isReady() const;
    Veyr_ErrorCode getAdapterId(Veyr_AdapterId& out);
    Veyr_Pose getLastRenderPose() const;

    // On success writes the new layer's id and the resolution the compositor asks for; a
    // refusal (or no answer) leaves out untouched and adds nothing.
    void createLayer(const VeyrCompositorLayerCreateInfo& info, Veyr_CompositorLayer& out);
    Veyr_ErrorCode deleteLayer(int layerId);

    AppLifecycleManager& appLifecycleManager() const { return manager_; }
    // The state shared with the heartbeat, for the client's other operations and its tests.
    VeyrCompositorClientData& data() const { return *data_; }

private:
    AppLifecycleManager& manager_;
    std::unique_ptr<VeyrCompositorClientData> data_;
    bool ownSharedMem_;
};

} // namespace Veyr
