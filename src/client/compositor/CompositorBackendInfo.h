// The rendering state of frame submission: the backend that copies the application's eye
// textures, the drawing objects every copy shares, and per layer, buffer and eye the render
// texture the compositor reads. Reached only through the client data's Exclusive lock, taken
// after the layer table's and before the adapter id's.
#pragma once

#include "render/Camera.h"
#include "render/Entity.h"
#include "render/MeshTypes.h"
#include "render/RenderPass.h"
#include "render/RenderTarget.h"
#include "render/RenderingBackend.h"

#include <VeyrClient.h>

#include <array>
#include <map>
#include <memory>
#include <tuple>

namespace Veyr {

struct ClientLayerInfo;

// Orders bounds by left, then top, then right, then bottom.
struct TextureBoundsLess {
    bool operator()(const Veyr_TextureBounds& a, const Veyr_TextureBounds& b) const
    {
        return std::tie(a.left, a.top, a.right, a.bottom) < std::tie(b.left, b.top, b.right, b.bottom);
    }
};

struct BackendInfo {
    struct TextureCopy {
        // Drawn for every copy with the PureTexture shader; mesh and texture replaced per draw.
        std::shared_ptr<IEntity> entity;
        // The identity projection, no viewport.
        std::shared_ptr<ICamera> camera;
        std::map<Veyr_TextureBounds, std::shared_ptr<IMesh>, TextureBoundsLess> meshes;
        // The fence of a group whose publication waits for waitForRenderPose.
        std::unique_ptr<IFence> pendingFence;
    };

    // One render texture the compositor reads (made with write access) and the pass that
    // clears it, made together.
    struct SharedTexture {
        std::shared_ptr<IRenderTexture> renderTexture;
        std::unique_ptr<IRenderPass> renderPass;
    };

    // [buffer index][eye]
    using LayerTextures = std::array<Stereo<SharedTexture>, 2>;

    // The borrowed backend the first submit made; empty when setBackend gave the backend.
    std::shared_ptr<IRenderingBackend> ownedBackend;
    // The backend in use: the owned one, or the one given to setBackend.
    IRenderingBackend* backend = nullptr;
    TextureCopy textureCopy;
    // Entries stay until the backend state goes with the client; deleting a layer keeps them.
    std::map<std::weak_ptr<ClientLayerInfo>, LayerTextures, std::owner_less<std::weak_ptr<ClientLayerInfo>>>
        sharedTextures;
};

} // namespace Veyr
