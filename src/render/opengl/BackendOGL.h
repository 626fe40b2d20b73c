// The OpenGL backend shared by every GL platform variant: its state cache, the GL job that all
// GL work of the backend and of its objects runs as, and the hooks a variant fills in.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/Optional.h"
#include "render/GlmLayout.h"
#include "render/RenderingBackend.h"
#include "render/opengl/GlContext.h"

#include <glm/vec2.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Veyr {

class ShaderMap_OGL;

// The OpenGL implementation of the backend interface. Abstract: it owns no GL context and
// reaches the window system only through the platform hooks below, which a variant (EGL, GLX)
// implements; the variant makes or adopts its context after this constructor and calls initGL
// at the end of its own.
//
// One thread at a time uses a backend and everything made from it: there is one running job
// per backend, not per thread, and no lock. Failures are std::runtime_error with fixed texts;
// the operations that hand out objects throw std::bad_weak_ptr when no shared_ptr owns the
// backend.
class VEYR_EXPORT Backend_OGL : public IRenderingBackend {
public:
    struct Construction {
        BackendType type = BackendType::NonHMD;
        // The GL context belongs to the application: its state is re-read before every
        // outermost job, since foreign GL code changes it between our jobs.
        bool borrowedContext = false;
        std::unique_ptr<IWindow> window;
    };

    // The releases of imported memory on the backend's context (GlResource.h).
    struct MemoryReleases {
        // A release's wait for GPU work on the memory ran out: the GPU is stuck, and later
        // releases keep their memory objects without waiting, until it has finished what it was
        // stuck on.
        bool waitRanOut = false;
        // Each memory object so kept, with a fence after the last GPU work on it, oldest first:
        // it goes once the fence has signalled, or with the context.
        std::deque<std::pair<GLuint, GLsync>> kept;
    };

    // One per backend. Both states start at the GlState defaults.
    struct ContextData {
        // The GlContext of the outermost job now running, so that a job started inside it (a
        // resource released while a pass draws) runs on it instead of making current again.
        GlContext* runningContext = nullptr;
        // What the backend believes GL holds; every GlContext of the backend is made over it.
        GlState cache;
        // What the next draw wants; drawing code fills it and applies it with setGlState.
        GlState next;
        // The application's state between cacheState and restoreState.
        Optional<GlState> applicationState;
        MemoryReleases memoryReleases;
    };

    // A texture another process can open, as the sharing hooks make it. Holds a GlResource,
    // which needs this class complete, so it is defined with GlResource (GlResource.h).
    struct PlatformSharedRenderTexture;

    // Makes no GL call.
    Backend_OGL(AppLifecycleManager& lifecycle, Construction construction);
    ~Backend_OGL() override;

    AdapterId getAdapterId() override;
    // Throws "CacheState called with existing cache" when a saved state is still held; the
    // saved one is kept.
    void cacheState() override;
    // Throws "RestoreState called with no cache" without a saved state.
    void restoreState() override;
    // Never empty.
    std::unique_ptr<IFence> injectGpuFence() override;
    std::shared_ptr<IMesh> createMeshFromVertices(std::vector<Vertex> vertices, std::vector<int> indices) override;

    // A texture without a name until something is loaded into it. No GL call.
    std::shared_ptr<ITexture> createTexture() override;
    // Wraps the application's GL texture name on this backend's context, borrowed: it is never
    // deleted. A record of another API throws the invalid-cast error; a name that is no texture
    // logs "Invalid GL texture id: N" at Error level and gives an empty result.
    std::shared_ptr<ITexture> createTextureFromPointer(const Veyr_CompositorTexture& texture) override;
    // Access None makes a local RGBA texture; any other goes through the platform's sharing
    // hook. Empty when the platform made no texture.
    std::shared_ptr<IRenderTexture> createRenderTexture(int width, int height, SharedTextureAccess access,
                                                        const RenderTargetOptions& options,
                                                        const TextureSharingOptions& sharing) override;
    // Empty when the platform cannot open the texture the identifier names.
    std::shared_ptr<IRenderTexture> getSharedRenderTexture(RenderTextureId id, SharedTextureAccess access) override;
    // No GL call; the entity shares the backend's shader map.
    std::shared_ptr<IEntity> createEntity() override;
    // The map the live entities share, or a new empty one when none is alive: the backend
    // holds it only weakly. No GL call.
    std::shared_ptr<ShaderMap_OGL> getShaderMap();
    // Empty when the platform reports a back buffer size with a component below 1. No GL call.
    std::shared_ptr<IRenderTarget> createBackbufferImpl() override;

    // Makes the context current, logs the GL version and extensions, turns on GL debug output
    // when OPENGL_ENABLE_DEBUG_OUTPUT is set, and loads the live state into the cache and the
    // next state. The context stays current.
    void initGL();
    // Releases the backend's compiled programs while its context still exists; a variant calls
    // it first in its destructor.
    void clearResources();
    VEYR_EXPORT void fillCompositorTexture(Veyr_GLTexture& texture);

    // The platform hooks. Called by the shared code on the thread that runs the job.
    //
    // Makes the backend's context (and drawable) current on the calling thread, whether or not
    // it already is; throws when it cannot.
    virtual void platformMakeCurrent() = 0;
    // Pixels of the default framebuffer; a component below 1 means no back buffer. Base: the
    // window's content size, (0, 0) without a window.
    virtual glm::ivec2 platformGetBackbufferSize();
    // Releases the context from the calling thread; the shared code itself never does.
    virtual void platformClearCurrent() const = 0;
    // Presents the default framebuffer from inside a job. The result blocks until the vertical
    // sync of the presented frame and returns its time; empty when the variant cannot wait.
    virtual std::function<std::chrono::system_clock::time_point()> platformPresentBackbuffer() = 0;
    // Completes a texture record handed to the application (the API and name are set). Base:
    // nothing.
    virtual void platformFillCompositorTexture(Veyr_GLTexture& texture);
    // Both run inside a job and return a result without a texture when the platform cannot
    // share; the base bodies return that empty result for a variant to fall back on.
    virtual PlatformSharedRenderTexture platformCreateSharedRenderTexture(GlContext& gl, glm::ivec2 size,
                                                                          SharedTextureAccess access,
                                                                          const RenderTargetOptions& options,
                                                                          const TextureSharingOptions& sharing) = 0;
    virtual PlatformSharedRenderTexture platformGetSharedRenderTexture(GlContext& gl, RenderTextureId id,
                                                                       SharedTextureAccess access,
                                                                       const RenderTargetOptions& options) = 0;

protected:
    // Frame period of the display the back buffer presents to; a variant that knows it sets it.
    std::chrono::microseconds frameInterval{0};
    const bool borrowedContext;
    const std::unique_ptr<ContextData> data;

private:
    friend class Base_OGL;

    std::weak_ptr<ShaderMap_OGL> shaderMap_;
};

// The part of every GL object that runs its GL work as a job on its backend's context. Holds
// the backend only by a plain pointer: the object's IBase keeps the backend alive.
class VEYR_EXPORT Base_OGL {
public:
    explicit Base_OGL(Backend_OGL& backend) : backend_(&backend) {}
    // The IBase's backend must be a Backend_OGL; any other throws std::bad_cast.
    explicit Base_OGL(const IBase& base);

    // Runs a job. Inside a running job of the same backend it runs on that job's GlContext,
    // whose context is made current again only when another backend's job runs inside that one
    // on this thread; otherwise the backend's context is made current (it stays current after)
    // and a GlContext is made over the backend's cache, re-read first for a borrowed context.
    // The job's exceptions pass through; an empty job throws std::bad_function_call.
    // The macOS build runs the outermost job of a backend with a window on the main thread
    // while the caller waits, and a failure there ends the process.
    void glRenderVoid(const std::function<void(GlContext&)>& job) const;

    // glRenderVoid for a job with a result.
    template <class F>
    auto glRender(F&& job) const -> std::invoke_result_t<F&, GlContext&>
    {
        using Result = std::invoke_result_t<F&, GlContext&>;
        if constexpr (std::is_void_v<Result>) {
            glRenderVoid(std::forward<F>(job));
        } else {
            Optional<Result> result;
            glRenderVoid([&](GlContext& gl) { result = Optional<Result>(job(gl)); });
            return std::move(*result);
        }
    }

    // The state the next draw wants.
    GlState& nextState() const;
    // The releases of imported memory on the backend's context (ContextData).
    Backend_OGL::MemoryReleases& memoryReleases() const;

private:
    // The GlContext of the job now running on the backend; null when none runs.
    GlContext* runningContext() const;
    // An outermost job, on the calling thread: makes the context current (it stays current
    // after), re-reads a borrowed context's state and records the job's GlContext as the
    // running one while the job runs. Each build's glRenderVoid decides where this runs.
    void runOutermostJob(const std::function<void(GlContext&)>& job) const;
    // A job inside a running job of the backend, on that job's GlContext. When another
    // backend's job runs inside that one, on this thread, the backend's context is made current
    // for the job (a borrowed one's state re-read), and the other's is given back after.
    void runNestedJob(GlContext& running, const std::function<void(GlContext&)>& job) const;
    // Ends a job that interrupted another backend's job on this thread (or none): the
    // interrupted one's context is made current again with its cache re-read; when that fails,
    // the ended one's context is released so that the rest runs in none.
    static void resumeInterruptedJob(Backend_OGL* interrupted, Backend_OGL* ended);

    Backend_OGL* backend_;
};

// True when name occurs in the space-separated list extensions as a whole word.
VEYR_EXPORT bool glCheckExtension(const std::string& extensions, const std::string& name);

} // namespace Veyr
