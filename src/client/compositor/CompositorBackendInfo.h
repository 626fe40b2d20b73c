// The rendering state of frame submission: the backend that copies the application's eye
// textures, the drawing objects every copy shares, and per layer, buffer and eye the render
// texture the compositor reads. Reached only through the client data's Exclusive lock, taken
// after the layer table's and before the adapter id's.
#pragma once

#include "client/compositor/RectangleMeshCache.h"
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
#include <vector>

namespace Veyr {

struct ClientLayerInfo;

struct BackendInfo {
    struct TextureCopy {
        // Drawn for every copy with the PureTexture shader; mesh and texture replaced per draw.
        std::shared_ptr<IEntity> entity;
        // The identity projection, no viewport.
        std::shared_ptr<ICamera> camera;
        RectangleMeshCache meshes;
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

    // What submission no longer uses but a frame still on the GPU may: the textures of layers
    // that are gone and the meshes the cache dropped. Released once a fence put after them has
    // been waited for.
    struct Retired {
        std::vector<LayerTextures> textures;
        std::vector<std::shared_ptr<IMesh>> meshes;

        Retired() = default;
        Retired(Retired&&) = default;
        Retired& operator=(Retired&&) = delete;
        ~Retired() { clear(); }

        bool empty() const { return textures.empty() && meshes.empty(); }
        // Takes over what the other holds.
        void append(Retired&& other);
        // Each layer's passes before their textures, buffer 1 before 0, right before left;
        // then the meshes.
        void clear();
    };

    // The borrowed backend the first submit made; empty when setBackend gave the backend.
    std::shared_ptr<IRenderingBackend> ownedBackend;
    // The backend in use: the owned one, or the one given to setBackend.
    IRenderingBackend* backend = nullptr;
    TextureCopy textureCopy;
    // An entry is made by a layer's first copy (or its mirror textures) and retired when the
    // layer is deleted or found gone.
    std::map<std::weak_ptr<ClientLayerInfo>, LayerTextures, std::owner_less<std::weak_ptr<ClientLayerInfo>>>
        sharedTextures;
    // Waiting for the next fence submission waits for.
    Retired retired;
    // Behind textureCopy.pendingFence: released by the render-pose wait once it has waited.
    Retired pendingRetired;
};

} // namespace Veyr
