// The Metal backend: one device, its command queue and the embedded shader library, off-screen,
// on an application's device (compositor submission), or owning a window.
#pragma once

#include "common/Exported.h"
#include "common/macos/MacObject.h"
#include "render/RenderingBackend.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalDrawSources.h"
#include "render/metal/MetalFactories.h"

#include <VeyrClient.h>

#include <map>
#include <memory>
#include <vector>

namespace Veyr {

class IWindow;
struct WindowCreateParams;

// Owned by shared pointers; everything it hands out holds it, so device, queue and library
// outlive them. Takes no lock: its one user thread at a time serialises it. Failures throw
// (the null-pointer error for every nil GPU object); nothing here returns empty for a failure.
class MetalBackend : public IRenderingBackend, public MetalShaderSource {
public:
    struct Construction {
        MacRef<MacPlatform::GpuDevice> device;
        std::unique_ptr<IWindow> window; // empty for off-screen and borrowed backends
        BackendType type = BackendType::NonHMD;
    };

    // Throws the null-pointer error for a missing device or queue, "Wrap<GpuLibrary> failed:
    // <description>" when the GPU refuses the embedded library. Logs Debug "Created metal backend!".
    MetalBackend(AppLifecycleManager& lifecycle, Construction construction);
    ~MetalBackend() override;

    AdapterId getAdapterId() override { return AdapterId(); }
    // The GPU keeps no state between encoders, so there is nothing of the application's to save.
    void cacheState() override {}
    void restoreState() override {}
    // A fence that waits for nothing (a pass waits for its own command buffer instead). The
    // first of the process warns "Using fake fence".
    std::unique_ptr<IFence> injectGpuFence() override;
    std::shared_ptr<ITexture> createTexture() override;
    // Throws the invalid-cast error for a record of another API, the null-pointer error for a
    // null texture or one the GPU interface does not know. The application's texture is
    // retained, never destroyed.
    std::shared_ptr<ITexture> createTextureFromPointer(const Veyr_CompositorTexture& texture) override;
    // Shared through a new surface unless access is None; a surface the system refuses gives an
    // unshared texture. Throws "Zero image size" for (0, 0).
    std::shared_ptr<IRenderTexture> createRenderTexture(int width, int height, SharedTextureAccess access,
                                                        const RenderTargetOptions& options,
                                                        const TextureSharingOptions& sharing) override;
    // At the surface's size, without depth. Throws "Zero image size" for an id naming nothing.
    std::shared_ptr<IRenderTexture> getSharedRenderTexture(RenderTextureId id, SharedTextureAccess access) override;
    std::shared_ptr<IEntity> createEntity() override;
    // 48-byte vertices and 32-bit indices, copied once into buffers.
    std::shared_ptr<IMesh> createMeshFromVertices(std::vector<Vertex> vertices, std::vector<int> indices) override;

    MacPlatform::GpuDevice* device() const { return device_.get(); }
    MacPlatform::GpuCommandQueue* commandQueue() const { return commandQueue_.get(); }
    MacPlatform::GpuLibrary& shaderLibrary() override { return *library_; }
    // The functions of each shader, filled by the drawing code on first use; shared by every
    // target of the backend.
    std::map<Shader, MetalShaderFunctions>& shaderCache() override { return shaderCache_; }

private:
    // Released in reverse order: functions, library, queue, then the device.
    MacRef<MacPlatform::GpuDevice> device_;
    MacRef<MacPlatform::GpuCommandQueue> commandQueue_;
    MacRef<MacPlatform::GpuLibrary> library_;
    std::map<Shader, MetalShaderFunctions> shaderCache_;
};

} // namespace Veyr
