// The ways to an Apple GL backend: on a context of its own, or on the application's.
#include "render/opengl/macos/AppleGLBackend.h"

#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "render/Texture.h"
#include "render/Window.h"
#include "render/WindowCreateParams.h"

#include <VeyrClient.h>

#include <typeinfo>
#include <utility>

namespace Veyr {

namespace GlSys = MacPlatform::GlContextSystem;

namespace {

// The unique pointer takes what the system call wrote through raw() when the binding ends; a
// value it held before goes to its deleter.
template <class Pointer>
class SmartToCPtrBinding {
public:
    explicit SmartToCPtrBinding(Pointer& owner) : owner_(owner) {}
    ~SmartToCPtrBinding() { owner_.reset(raw_); }
    SmartToCPtrBinding(const SmartToCPtrBinding&) = delete;
    SmartToCPtrBinding& operator=(const SmartToCPtrBinding&) = delete;

    typename Pointer::pointer* raw() { return &raw_; }

private:
    Pointer& owner_;
    typename Pointer::pointer raw_ = nullptr;
};

} // namespace

std::unique_ptr<IRenderingBackend> makeAppleGLExtendedBackend(AppLifecycleManager& lifecycle,
                                                              std::unique_ptr<IWindow> window)
{
    // The fallback of IWindow::create has no native window: refused before any main-loop job,
    // empty as other refusals are, so that the selection goes on to its next candidate.
    if (window && !window->nativeHandleApple()) {
        Log(LogLevel::Error) << "No native window passed to AppleGLBackend";
        return nullptr;
    }
    return std::make_unique<AppleGLBackend>(lifecycle, std::move(window));
}

std::unique_ptr<IRenderingBackend> makeAppleGLWindowedBackend(AppLifecycleManager& lifecycle,
                                                              const WindowCreateParams& params)
{
    return makeAppleGLExtendedBackend(lifecycle, IWindow::create(params));
}

std::unique_ptr<IRenderingBackend> makeAppleGLNoDisplayBackend(AppLifecycleManager& lifecycle)
{
    namespace A = MacPlatform::GlAttribute;
    // No double buffering: nothing is ever shown from this context.
    const int32_t attributes[] = {A::profile, A::profileCore32, A::colorSize, 24, A::alphaSize, 8, A::accelerated, 0};
    MacPlatform::GlPixelFormat* chosen = nullptr;
    const int32_t chooseStatus = GlSys::choosePixelFormat(attributes, &chosen);
    AppleGL::OwnedPixelFormat pixelFormat(chosen);
    if (chooseStatus != 0)
        Details::ThrowStream("CGLChoosePixelFormat") << ": " << chooseStatus;
    if (!pixelFormat)
        throwNullErr(typeid(MacPlatform::GlPixelFormat*).name());

    AppleGLBackend::Construction construction;
    int32_t createStatus = 0;
    {
        SmartToCPtrBinding<AppleGL::OwnedContext> binding(construction.ownedContext);
        createStatus = GlSys::createContext(pixelFormat.get(), nullptr, binding.raw());
    }
    if (createStatus != 0)
        Details::ThrowStream("CGLCreateContext") << ": " << createStatus;
    construction.type = BackendType::NonHMD;
    construction.pixelFormat = std::move(pixelFormat);
    return std::make_unique<AppleGLBackend>(lifecycle, std::move(construction));
}

std::unique_ptr<IRenderingBackend> makeAppleGLBorrowedBackend(AppLifecycleManager& lifecycle,
                                                              const Veyr_CompositorTexture& texture)
{
    if (texture.graphicsAPI != Veyr_GraphicsAPI_OpenGL)
        Details::throwInvalidTextureCast(Veyr_GraphicsAPI_OpenGL, texture.graphicsAPI);
    void* handle = reinterpret_cast<const Veyr_GLTexture&>(texture).context;
    if (!handle)
        Details::ThrowStream("No context passed to AppleGLBackend");
    // The record holds the system's context object, which only the context system turns into
    // one of ours.
    MacRef<MacPlatform::GlSystemContext> context = adoptMacObject(GlSys::adoptNativeContext(handle));
    if (!context)
        throwNullErr(typeid(MacPlatform::GlSystemContext*).name());
    AppleGLBackend::Construction construction;
    construction.type = BackendType::NonHMD;
    construction.context = context.get();
    construction.applicationContext = std::move(context);
    // Foreign GL code changes the state between our jobs.
    construction.borrowedContext = true;
    return std::make_unique<AppleGLBackend>(lifecycle, std::move(construction));
}

} // namespace Veyr
