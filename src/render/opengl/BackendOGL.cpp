// The GL job, the backend's state cache around the application's state, and set-up.
#include "render/opengl/BackendOGL.h"

#include "common/Config.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/opengl/FenceOGL.h"
#include "render/opengl/GlBackbuffer.h"
#include "render/opengl/GlEntity.h"
#include "render/opengl/GlResource.h"
#include "render/opengl/MeshOGL.h"
#include "render/opengl/RenderTextureOGL.h"
#include "render/opengl/ShaderMapOGL.h"
#include "render/opengl/TextureOGL.h"

namespace Veyr {

Backend_OGL::Backend_OGL(AppLifecycleManager& lifecycle, Construction construction)
    // Every GL texture has its origin at the bottom row.
    : IRenderingBackend(lifecycle, IRenderingBackend::Construction{Constants{construction.type, 1u},
                                                                   std::move(construction.window)}),
      borrowedContext(construction.borrowedContext), data(std::make_unique<ContextData>())
{
}

Backend_OGL::~Backend_OGL() = default;

void Backend_OGL::initGL()
{
    platformMakeCurrent();
    GlContext gl(data->cache, false);
    Log(LogLevel::Debug) << "GL Version: " << gl.getString(GlGetStringKey::Version) << '\n'
                         << gl.getString(GlGetStringKey::Extensions);
    if (Config<ConfigKeys::openglEnableDebugOutput>::value())
        gl.enableDebugOutputIfPossible();
    data->cache = fetchGlState(gl);
    data->next = data->cache;
}

void Backend_OGL::clearResources()
{
    // Live entities keep the map itself; only its programs must go while the context exists.
    if (std::shared_ptr<ShaderMap_OGL> map = shaderMap_.lock())
        map->clearShaders();
}

void Backend_OGL::fillCompositorTexture(Veyr_GLTexture& texture) { platformFillCompositorTexture(texture); }

AdapterId Backend_OGL::getAdapterId() { return AdapterId(); }

void Backend_OGL::cacheState()
{
    if (data->applicationState)
        Details::ThrowStream("CacheState called with existing cache");
    GlState saved = Base_OGL(*this).glRender([](GlContext& gl) {
        GlState state = fetchGlState(gl);
        // A program the application deleted while using it is gone once ours is used, and using
        // its name again would fail and leave ours in use: it comes back as no program.
        if (state.program != 0 && gl.isProgramDeletePending(state.program))
            state.program = 0;
        return state;
    });
    data->applicationState = std::move(saved);
}

void Backend_OGL::restoreState()
{
    if (!data->applicationState)
        Details::ThrowStream("RestoreState called with no cache");
    // Emptied before any GL work, so a failing restore does not leave a stale save behind.
    const GlState saved = *data->applicationState;
    data->applicationState.reset();
    Base_OGL(*this).glRenderVoid([&saved](GlContext& gl) { setGlState(gl, saved); });
}

std::unique_ptr<IFence> Backend_OGL::injectGpuFence()
{
    std::shared_ptr<IRenderingBackend> self = shared_from_this();
    return Base_OGL(*this).glRender(
        [&self](GlContext& gl) -> std::unique_ptr<IFence> { return std::make_unique<Fence_OGL>(gl, self); });
}

std::shared_ptr<IMesh> Backend_OGL::createMeshFromVertices(std::vector<Vertex> vertices, std::vector<int> indices)
{
    return Base_OGL(*this).glRender([&](GlContext& gl) -> std::shared_ptr<IMesh> {
        return Mesh_OGL::create(gl, shared_from_this(), vertices, indices);
    });
}

std::shared_ptr<ITexture> Backend_OGL::createTexture() { return std::make_shared<Texture_OGL>(shared_from_this()); }

std::shared_ptr<ITexture> Backend_OGL::createTextureFromPointer(const Veyr_CompositorTexture& texture)
{
    if (texture.graphicsAPI != Veyr_GraphicsAPI_OpenGL)
        Details::throwInvalidTextureCast(Veyr_GraphicsAPI_OpenGL, texture.graphicsAPI);
    const unsigned name = reinterpret_cast<const Veyr_GLTexture&>(texture).textureId;
    std::shared_ptr<IRenderingBackend> self = shared_from_this();
    return Base_OGL(*this).glRender([&](GlContext& gl) -> std::shared_ptr<ITexture> {
        // A name from the application is judged, not trusted: a stale one must not reach GL calls
        // that would fail quietly.
        if (!gl.isTexture(name)) {
            Log(LogLevel::Error) << "Invalid GL texture id: " << name;
            return nullptr;
        }
        GlResource<GlResourceType::Texture> borrowed(self, name, true);
        const GlTexType type = gl.figureTextureType(name);
        gl.bindTexture(type, name);
        const glm::ivec2 size = gl.getTextureSize(type);
        return std::make_shared<Texture_OGL>(self, std::move(borrowed), type, size);
    });
}

std::shared_ptr<IRenderTexture> Backend_OGL::createRenderTexture(int width, int height, SharedTextureAccess access,
                                                                 const RenderTargetOptions& options,
                                                                 const TextureSharingOptions& sharing)
{
    std::shared_ptr<IRenderingBackend> self = shared_from_this();
    const glm::ivec2 size(width, height);
    return Base_OGL(*this).glRender([&](GlContext& gl) -> std::shared_ptr<IRenderTexture> {
        auto made = [&]() -> PlatformSharedRenderTexture {
            if (access != SharedTextureAccess::None)
                return platformCreateSharedRenderTexture(gl, size, access, options, sharing);
            // A local texture: storage without content, named by no identifier.
            PlatformSharedRenderTexture local{GlResource<GlResourceType::Texture>(self), RenderTextureId(), size};
            local.texture.id = gl.genTexture();
            gl.bindTexture(GlTexType::Tex2D, *local.texture.id);
            gl.texImage2D(GlTexType::Tex2D, 0, width, height, ImageFormat::RGBA32, nullptr, 0);
            return local;
        }();
        if (!made.texture.id)
            return nullptr;
        return std::make_shared<RenderTexture_OGL>(gl, self, std::move(made.texture), std::move(made.id), size);
    });
}

std::shared_ptr<IRenderTexture> Backend_OGL::getSharedRenderTexture(RenderTextureId id, SharedTextureAccess access)
{
    std::shared_ptr<IRenderingBackend> self = shared_from_this();
    return Base_OGL(*this).glRender([&](GlContext& gl) -> std::shared_ptr<IRenderTexture> {
        PlatformSharedRenderTexture opened =
            platformGetSharedRenderTexture(gl, std::move(id), access, RenderTargetOptions());
        if (!opened.texture.id)
            return nullptr;
        return std::make_shared<RenderTexture_OGL>(gl, self, std::move(opened.texture), std::move(opened.id),
                                                   opened.size);
    });
}

std::shared_ptr<IEntity> Backend_OGL::createEntity()
{
    return std::make_shared<GlEntity>(shared_from_this(), getShaderMap());
}

std::shared_ptr<ShaderMap_OGL> Backend_OGL::getShaderMap()
{
    std::shared_ptr<ShaderMap_OGL> map = shaderMap_.lock();
    if (!map) {
        map = ShaderMap_OGL::create(shared_from_this());
        shaderMap_ = map;
    }
    return map;
}

std::shared_ptr<IRenderTarget> Backend_OGL::createBackbufferImpl()
{
    const glm::ivec2 size = platformGetBackbufferSize();
    if (size.x < 1 || size.y < 1)
        return nullptr;
    // The back buffer holds this backend, so the present function may hold it by pointer.
    return std::make_shared<GlBackbuffer>(shared_from_this(), size, [this](std::chrono::microseconds& interval) {
        auto wait = platformPresentBackbuffer();
        interval = frameInterval;
        return wait;
    });
}

glm::ivec2 Backend_OGL::platformGetBackbufferSize()
{
    if (IWindow* window = getWindow())
        return window->contentSize();
    return glm::ivec2(0, 0);
}

void Backend_OGL::platformFillCompositorTexture(Veyr_GLTexture&) {}

Backend_OGL::PlatformSharedRenderTexture Backend_OGL::platformCreateSharedRenderTexture(
    GlContext&, glm::ivec2, SharedTextureAccess, const RenderTargetOptions&, const TextureSharingOptions&)
{
    return PlatformSharedRenderTexture{GlResource<GlResourceType::Texture>(shared_from_this()), RenderTextureId(),
                                       glm::ivec2(0, 0)};
}

Backend_OGL::PlatformSharedRenderTexture Backend_OGL::platformGetSharedRenderTexture(GlContext&, RenderTextureId,
                                                                                     SharedTextureAccess,
                                                                                     const RenderTargetOptions&)
{
    return PlatformSharedRenderTexture{GlResource<GlResourceType::Texture>(shared_from_this()), RenderTextureId(),
                                       glm::ivec2(0, 0)};
}

Base_OGL::Base_OGL(const IBase& base) : backend_(&dynamic_cast<Backend_OGL&>(*base.backend())) {}

GlContext* Base_OGL::runningContext() const { return backend_->data->runningContext; }

namespace {

// The backend whose job runs innermost on this thread, if any. A job of another backend started
// inside it (the release of that backend's object, say) makes its own context current; the
// interrupted job must go on on its own context once that one ends.
thread_local Backend_OGL* t_jobBackend = nullptr;

} // namespace

// However a job started inside another backend's job ends, the interrupted job gets its context
// back, and a cache true to what GL holds there: the two backends may stand on one borrowed
// context.
void Base_OGL::resumeInterruptedJob(Backend_OGL* interrupted, Backend_OGL* ended)
{
    t_jobBackend = interrupted;
    if (!interrupted || interrupted == ended || !interrupted->data->runningContext)
        return;
    try {
        interrupted->platformMakeCurrent();
        interrupted->data->cache = fetchGlState(*interrupted->data->runningContext);
    } catch (const std::exception& e) {
        Log(LogLevel::Error) << "OpenGLBackend: unable to make the running job's context current again: "
                             << e.what();
        // The rest of the interrupted job must not reach the context the ended one left current,
        // which is not its own: it runs in none.
        try {
            ended->platformClearCurrent();
        } catch (const std::exception& cleared) {
            Log(LogLevel::Error) << "OpenGLBackend: unable to release the ended job's context: " << cleared.what();
        }
    }
}

void Base_OGL::runNestedJob(GlContext& running, const std::function<void(GlContext&)>& job) const
{
    Backend_OGL* const innermost = t_jobBackend;
    if (!innermost || innermost == backend_) {
        job(running);
        return;
    }
    // This backend's job runs further out, and another backend's job inside it has that
    // backend's context current: this job makes its own current for as long as it runs.
    struct Scope {
        Backend_OGL* interrupted;
        Backend_OGL* self;
        ~Scope() { resumeInterruptedJob(interrupted, self); }
    } scope{innermost, backend_};
    t_jobBackend = backend_;
    backend_->platformMakeCurrent();
    if (backend_->borrowedContext)
        backend_->data->cache = fetchGlState(running);
    job(running);
}

void Base_OGL::runOutermostJob(const std::function<void(GlContext&)>& job) const
{
    struct Scope {
        Backend_OGL* interrupted;
        Backend_OGL* self;
        ~Scope() { resumeInterruptedJob(interrupted, self); }
    } scope{t_jobBackend, backend_};
    t_jobBackend = backend_;

    Backend_OGL::ContextData& data = *backend_->data;
    backend_->platformMakeCurrent();
    GlContext gl(data.cache, !backend_->borrowedContext);
    if (backend_->borrowedContext)
        data.cache = fetchGlState(gl);
    // Cleared however the job ends, so a failed job never makes the next one run nested on a
    // context that no longer exists.
    struct RunningScope {
        GlContext*& slot;
        ~RunningScope() { slot = nullptr; }
    } running{data.runningContext};
    data.runningContext = &gl;
    job(gl);
}

GlState& Base_OGL::nextState() const { return backend_->data->next; }

Backend_OGL::MemoryReleases& Base_OGL::memoryReleases() const { return backend_->data->memoryReleases; }

bool glCheckExtension(const std::string& extensions, const std::string& name)
{
    for (size_t p = extensions.find(name); p != std::string::npos; p = extensions.find(name, p + 1)) {
        const size_t end = p + name.size();
        if ((p == 0 || extensions[p - 1] == ' ') && (end >= extensions.size() || extensions[end] == ' '))
            return true;
    }
    return false;
}

} // namespace Veyr
