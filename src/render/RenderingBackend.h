// The rendering device every graphics backend implements, the base that ties each object it
// hands out to it, and the small fence and mesh interfaces.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/FlagSet.h"
#include "common/MemBuf.h"
#include "common/NotNull.h"
#include "common/Optional.h"
#include "render/AdapterId.h"
#include "render/GlmLayout.h"
#include "render/MeshTypes.h"
#include "render/RenderEnums.h"
#include "render/RenderTextureId.h"
#include "render/Window.h"

#include <VeyrClient.h>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Veyr {

class AppLifecycleManager;
class ICamera;
class IEntity;
class Image;
class IRenderTarget;
class IRenderTexture;
class IRenderingBackend;
class ITexture;
class ITextureDownload;
class LocalizedString;
struct WindowCreateParams;

// Non-zero depth asks for a depth buffer. Read by the compositor client and the OpenGL backend.
struct VEYR_EXPORT RenderTargetOptions {
    uint32_t depth = 0;
};

// Handed through to the backends, which do not read it.
struct VEYR_EXPORT TextureSharingOptions {
    bool enabled = false;
};

// Every object a backend makes holds the backend through this, so that a texture or pass that
// outlives the application's own reference keeps the device (and its window) alive.
class VEYR_EXPORT IBase {
public:
    // Throws the null-pointer error for an empty backend.
    explicit IBase(std::shared_ptr<IRenderingBackend> backend) : backend_(std::move(backend)) {}

    const std::shared_ptr<IRenderingBackend>& backend() const { return backend_.get(); }

private:
    NotNull<std::shared_ptr<IRenderingBackend>> backend_;
};

// A point in the GPU's work; wait() blocks until the GPU has passed it.
class VEYR_EXPORT IFence : public IBase {
public:
    // Every fence of the system's own backends is made with false. True lets the compositor
    // client leave the publication of a frame to its next render-pose wait.
    IFence(std::shared_ptr<IRenderingBackend> backend, bool flag) : IBase(std::move(backend)), flag_(flag) {}
    virtual ~IFence() = default;
    virtual void wait() = 0;

    bool allowsDeferredPublication() const { return flag_; }

private:
    bool flag_;
};

// Vertex and index buffers of one backend; the implementations hold them.
class VEYR_EXPORT IMesh : public IBase {
public:
    explicit IMesh(std::shared_ptr<IRenderingBackend> backend) : IBase(std::move(backend)) {}
    virtual ~IMesh() = default;
};

// Owned by shared pointers only (the camera factories take shared_from_this). One thread at a
// time uses a backend and everything made from it; the interface takes no locks.
class VEYR_EXPORT IRenderingBackend : public std::enable_shared_from_this<IRenderingBackend> {
public:
    struct Constants {
        BackendType backendType = BackendType::NonHMD;
        // Set when texture coordinates run bottom-up: a caller mapping a sub-rectangle of a
        // texture swaps its top and bottom.
        uint32_t flipTextureY = 0;
    };
    static_assert(sizeof(Constants) == 8, "two 32-bit fields, passed by value");

    // Moving it moves the window; a window it still holds dies with it.
    struct Construction {
        Constants constants;
        std::unique_ptr<IWindow> window;
    };

    IRenderingBackend(AppLifecycleManager& lifecycle, Construction construction);
    IRenderingBackend(const IRenderingBackend&) = delete;
    IRenderingBackend& operator=(const IRenderingBackend&) = delete;
    // Lets go of the back buffer before the window it may present into.
    virtual ~IRenderingBackend();

    virtual void* getPlatformDevice() { return nullptr; }
    virtual AdapterId getAdapterId() = 0;
    // Around work on a borrowed context: save the application's graphics state, then restore it.
    virtual void cacheState() = 0;
    virtual void restoreState() = 0;
    // A fence after all work submitted so far; may be empty.
    virtual std::unique_ptr<IFence> injectGpuFence() = 0;
    virtual std::shared_ptr<ITexture> createTexture() = 0;
    // Wraps the application's texture without owning it.
    virtual std::shared_ptr<ITexture> createTextureFromPointer(const Veyr_CompositorTexture& texture) = 0;
    virtual std::shared_ptr<IRenderTexture> createRenderTexture(int width, int height, SharedTextureAccess access,
                                                                const RenderTargetOptions& options,
                                                                const TextureSharingOptions& sharing) = 0;
    // Opens a render texture another process exported.
    virtual std::shared_ptr<IRenderTexture> getSharedRenderTexture(RenderTextureId id, SharedTextureAccess access) = 0;
    // No backend downloads textures; throws "Not implemented".
    virtual std::shared_ptr<ITextureDownload> createTextureDownload();
    virtual std::shared_ptr<IEntity> createEntity() = 0;
    virtual std::shared_ptr<IMesh> createMeshFromVertices(std::vector<Vertex> vertices, std::vector<int> indices) = 0;
    // Throw std::bad_weak_ptr when no shared pointer owns this backend.
    virtual std::shared_ptr<ICamera> createCamera(const glm::mat4& projection, Optional<Rect<int>> viewport);
    virtual std::shared_ptr<ICamera> createCamera(float fieldOfView, Optional<Rect<int>> viewport);
    // Pre-vsync notification is not supported by any backend of this system.
    virtual bool setupPreVsyncNotification(std::chrono::microseconds) { return false; }
    virtual bool waitForPreVsync() { return false; }
    virtual void clearPreVsync() {}
    // Null for headless, direct-mode and borrowed backends.
    virtual IWindow* getWindow() { return window_.get(); }
    // Empty: no back buffer.
    virtual std::shared_ptr<IRenderTarget> createBackbufferImpl();

    // Throws "Unknown backend type: ..." for a type outside the enumeration, and for an
    // Extended backend that cannot make a back buffer (its size is the only source).
    ScreenOrientation getScreenOrientation();
    // The back buffer still held somewhere, else a new one (possibly empty). Kept only weakly.
    std::shared_ptr<IRenderTarget> backbufferPtr();
    // False once the window was asked to quit; true without a window.
    bool handleInput();

    // Both throw "Unable to load texture: ..." and release the new texture on failure.
    std::shared_ptr<ITexture> loadTexture(MemBuf<const void> encoded);
    std::shared_ptr<ITexture> loadTexture(const Image& image);

    // The stock meshes (BackendMeshes.cpp), uploaded through createMeshFromVertices. createMesh,
    // and the square and rectangle through it, throw the null-pointer error when the backend
    // makes no mesh; the others hand its empty result back.
    NotNull<std::shared_ptr<IMesh>> createMesh(const MeshData& data);
    std::shared_ptr<IMesh> createEmptyMesh();
    std::shared_ptr<IMesh> createSquareMesh();
    std::shared_ptr<IMesh> createRectangleMesh(Rect<float> texRect);
    // The quad that covers the camera's view at a clip-space depth.
    std::shared_ptr<IMesh> createFullViewMesh(const ICamera& camera, float depth, Rect<float> texRect);
    // The flag does not change the mesh.
    std::shared_ptr<IMesh> createCubeMesh(bool);
    std::shared_ptr<IMesh> createCircleMesh();
    std::shared_ptr<IMesh> createDistortionMesh(ScreenOrientation orientation, const Stereo<Rect<float>>& texRects);

    // A UTF-8 text as an entity of textured quads, centred on the origin (TextMesh.cpp). Never
    // throws for a text it cannot draw: it logs why and returns a bare entity.
    std::shared_ptr<IEntity> createText(const std::string& text, int pixelSize, float lineHeight, glm::vec3 color);

    AppLifecycleManager& lifecycleManager() const { return lifecycle_; }
    const Constants& constants() const { return constants_; }

    // The factories that choose a backend; see BackendSelection.cpp. Each returns empty when no
    // backend could be made; an exception from a concrete backend factory passes through.
    static std::shared_ptr<IRenderingBackend> createBackendFromExistingContext(AppLifecycleManager& lifecycle,
                                                                               const Veyr_CompositorTexture& texture);
    static std::shared_ptr<IRenderingBackend> createHMDBackend(AppLifecycleManager& lifecycle,
                                                               const LocalizedString& title,
                                                               FlagSet<DisplayMode> modes, FlagSet<GraphicsAPI> apis,
                                                               bool force, const RenderTargetOptions& options);
    static std::shared_ptr<IRenderingBackend> createWindowedBackend(AppLifecycleManager& lifecycle,
                                                                    const WindowCreateParams& params,
                                                                    Optional<AdapterId> adapter,
                                                                    FlagSet<GraphicsAPI> apis,
                                                                    const RenderTargetOptions& options);
    static std::shared_ptr<IRenderingBackend> createWindowedBackend(AppLifecycleManager& lifecycle,
                                                                    const WindowCreateParams& params,
                                                                    FlagSet<GraphicsAPI> apis,
                                                                    const RenderTargetOptions& options);
    static std::shared_ptr<IRenderingBackend> createNoDisplayBackend(AppLifecycleManager& lifecycle,
                                                                     const AdapterId& adapter,
                                                                     FlagSet<GraphicsAPI> apis);

private:
    AppLifecycleManager& lifecycle_;
    const Constants constants_;
    std::unique_ptr<IWindow> window_;
    std::weak_ptr<IRenderTarget> backbuffer_;
};

} // namespace Veyr
