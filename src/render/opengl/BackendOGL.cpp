// The GL job, the backend's state cache around the application's state, and set-up.
#include "render/opengl/BackendOGL.h"

#include "common/Config.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/opengl/FenceOGL.h"
#include "render/opengl/GlResource.h"
#include "render/opengl/MeshOGL.h"
#include "render/opengl/ShaderMapOGL.h"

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
    GlState saved = Base_OGL(*this).glRender([](GlContext& gl) { return fetchGlState(gl); });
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

std::shared_ptr<ITexture> Backend_OGL::createTexture() { Details::ThrowStream("Not implemented"); }

std::shared_ptr<ITexture> Backend_OGL::createTextureFromPointer(const Veyr_CompositorTexture&)
{
    Details::ThrowStream("Not implemented");
}

std::shared_ptr<IRenderTexture> Backend_OGL::createRenderTexture(int, int, SharedTextureAccess,
                                                                 const RenderTargetOptions&,
                                                                 const TextureSharingOptions&)
{
    Details::ThrowStream("Not implemented");
}

std::shared_ptr<IRenderTexture> Backend_OGL::getSharedRenderTexture(RenderTextureId, SharedTextureAccess)
{
    Details::ThrowStream("Not implemented");
}

std::shared_ptr<IEntity> Backend_OGL::createEntity() { Details::ThrowStream("Not implemented"); }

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
    Details::ThrowStream("Not implemented");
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

void Base_OGL::glRenderVoid(const std::function<void(GlContext&)>& job) const
{
    Backend_OGL::ContextData& data = *backend_->data;
    if (data.runningContext) {
        job(*data.runningContext);
        return;
    }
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
