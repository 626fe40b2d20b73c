// The Apple GL backend's platform hooks: its context made current, presenting, and textures
// bound to system surfaces.
#include "render/opengl/macos/AppleGLBackend.h"

#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "common/macos/GuiThread.h"
#include "render/RenderTextureId.h"
#include "render/Window.h"
#include "render/opengl/GlContext.h"
#include "render/opengl/GlResource.h"

#include <typeinfo>
#include <utility>

namespace Veyr {

namespace GlSys = MacPlatform::GlContextSystem;

namespace {

// The layout the surfaces hold (4-byte BGRA elements, as the compositor reads them) as GL
// names it.
constexpr uint32_t textureRectangle = 0x84F5;
constexpr uint32_t internalRgba = 0x1908;
constexpr uint32_t pixelsBgra = 0x80E1;
constexpr uint32_t packed8888Reversed = 0x8367;

void checkError(int32_t status, const char* what)
{
    if (status != 0)
        Details::ThrowStream(what) << ": " << status;
}

} // namespace

namespace AppleGL {

void CloseContext::operator()(MacPlatform::GlSystemContext* context) const noexcept
{
    if (!context)
        return;
    if (const int32_t status = GlSys::destroyContext(context))
        Log(LogLevel::Warning) << "CGLDestroyContext" << " failed: " << status;
}

void ClosePixelFormat::operator()(MacPlatform::GlPixelFormat* format) const noexcept
{
    GlSys::releasePixelFormat(format);
}

} // namespace AppleGL

Backend_OGL::Construction AppleGLBackend::coreConstruction(Construction& construction)
{
    return Backend_OGL::Construction{construction.type, construction.borrowedContext,
                                     std::move(construction.window)};
}

AppleGLBackend::AppleGLBackend(AppLifecycleManager& lifecycle, Construction construction)
    : Backend_OGL(lifecycle, coreConstruction(construction)), ownedContext_(std::move(construction.ownedContext)),
      applicationContext_(std::move(construction.applicationContext)),
      context_(construction.context ? construction.context : ownedContext_.get()),
      pixelFormat_(std::move(construction.pixelFormat))
{
    if (!context_)
        throwNullErr(typeid(MacPlatform::GlSystemContext*).name());
    initGL();
}

AppleGLBackend::AppleGLBackend(AppLifecycleManager& lifecycle, std::unique_ptr<IWindow> window)
    : AppleGLBackend(lifecycle, viewConstruction(std::move(window)))
{
}

AppleGLBackend::Construction AppleGLBackend::viewConstruction(std::unique_ptr<IWindow> window)
{
    if (!window)
        throwNullErr(typeid(IWindow*).name());
    Construction construction;
    construction.type = BackendType::Extended;
    const MacRef<MacPlatform::MacWindow> nativeWindow =
        adoptMacObject(MacPlatform::WindowSystem::adoptNativeWindow(window->nativeHandleApple()));
    if (!nativeWindow)
        throwNullErr(typeid(MacPlatform::MacWindow*).name());
    construction.window = std::move(window);
    // Views belong to the main thread.
    runOnGuiThread(
        [&] {
            namespace A = MacPlatform::GlAttribute;
            const int32_t attributes[] = {A::profile,      A::profileCore32, A::colorSize,   24, A::alphaSize, 8,
                                          A::doubleBuffer, A::accelerated,   A::noRecovery, 0};
            MacPlatform::GlPixelFormat* chosen = nullptr;
            GlSys::choosePixelFormat(attributes, &chosen);
            AppleGL::OwnedPixelFormat made(chosen);
            if (!made)
                throwNullErr(typeid(MacPlatform::GlPixelFormat*).name());
            MacRef<MacPlatform::GlView> view =
                adoptMacObject(GlSys::makeView(MacPlatform::MacRect{{0, 0}, {800, 600}}, made.get()));
            if (!view)
                throwNullErr(typeid(MacPlatform::GlView*).name());
            view->setAutoresizingMask(MacPlatform::ViewResizing::widthSizable |
                                      MacPlatform::ViewResizing::heightSizable);
            nativeWindow->setContentView(view.get());
            // The window keeps the view, and with it the context; the record keeps a reference
            // of its own to the pixel format.
            construction.context = view->glContext();
            GlSys::retainPixelFormat(made.get());
            construction.pixelFormat.reset(made.get());
            const MacPlatform::MacRect frame = view->frame();
            construction.size = glm::ivec2(static_cast<int>(frame.size.width), static_cast<int>(frame.size.height));
        },
        true);
    return construction;
}

AppleGLBackend::~AppleGLBackend()
{
    // The core's programs and names go while their context still exists; the pixel format and
    // the owned context follow as members, the window with the core.
    clearResources();
}

void AppleGLBackend::platformMakeCurrent() { checkError(GlSys::setCurrentContext(context_), "CGLSetCurrentContext"); }

void AppleGLBackend::platformClearCurrent() const { GlSys::clearCurrentContext(); }

std::function<std::chrono::system_clock::time_point()> AppleGLBackend::platformPresentBackbuffer()
{
    GlSys::flushDrawable(context_);
    return {};
}

// The application is given the system's context object, never one of ours.
void AppleGLBackend::platformFillCompositorTexture(Veyr_GLTexture& texture)
{
    texture.context = GlSys::nativeContext(context_);
}

Backend_OGL::PlatformSharedRenderTexture
AppleGLBackend::platformCreateSharedRenderTexture(GlContext& gl, glm::ivec2 size, SharedTextureAccess access,
                                                  const RenderTargetOptions& options, const TextureSharingOptions& sharing)
{
    if (!context_)
        throwNullErr(typeid(MacPlatform::GlSystemContext*).name());
    RenderTextureId id(size);
    if (id.isValid())
        return platformGetSharedRenderTexture(gl, std::move(id), access, options);
    // The system refused the surface: the core makes no render texture of this, and says so to
    // its caller by an empty result rather than an error.
    return Backend_OGL::platformCreateSharedRenderTexture(gl, size, access, options, sharing);
}

Backend_OGL::PlatformSharedRenderTexture AppleGLBackend::platformGetSharedRenderTexture(GlContext& gl,
                                                                                        RenderTextureId id,
                                                                                        SharedTextureAccess access,
                                                                                        const RenderTargetOptions& options)
{
    // An identifier that names no surface (one another process's record named, say, that could
    // not be looked up) has nothing to bind: the empty result, before any GL name is made.
    if (!id.isValid())
        return Backend_OGL::platformGetSharedRenderTexture(gl, std::move(id), access, options);
    PlatformSharedRenderTexture result{GlResource<GlResourceType::Texture>(shared_from_this()), std::move(id),
                                       glm::ivec2(0, 0)};
    result.size = result.id.getSize();
    result.texture.id = gl.genTexture();
    gl.bindTexture(GlTexType::Rectangle, *result.texture.id);
    // On a refusal the result goes out of scope with the exception and deletes the name.
    checkError(GlSys::bindSurfaceToTexture(context_, textureRectangle, internalRgba, result.size.x, result.size.y,
                                           pixelsBgra, packed8888Reversed, result.id.surface(), 0),
               "CGLTexImageIOSurface2D");
    return result;
}

} // namespace Veyr
