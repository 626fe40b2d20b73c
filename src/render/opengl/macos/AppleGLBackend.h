// The OpenGL backend of the macOS build: the backend core on a context of the system's GL, its
// own or an application's, with textures shared with other processes through system surfaces.
#pragma once

#include "common/Exported.h"
#include "render/opengl/BackendOGL.h"
#include "render/opengl/macos/AppleGLFactories.h"
#include "render/opengl/macos/GlContextSystem.h"

#include <glm/vec2.hpp>

#include <memory>

struct Veyr_CompositorTexture;

namespace Veyr {

class AppLifecycleManager;
struct WindowCreateParams;

namespace AppleGL {
// Destroys a context the backend made; a refusal is logged at Warning level and goes no further.
struct CloseContext {
    void operator()(MacPlatform::GlSystemContext* context) const noexcept;
};
struct ClosePixelFormat {
    void operator()(MacPlatform::GlPixelFormat* format) const noexcept;
};
using OwnedContext = std::unique_ptr<MacPlatform::GlSystemContext, CloseContext>;
using OwnedPixelFormat = std::unique_ptr<MacPlatform::GlPixelFormat, ClosePixelFormat>;
} // namespace AppleGL

// Made only by the factories below; used by one thread at a time like every Backend_OGL. The
// backend takes no lock. The hooks throw std::runtime_error with the system call's name and
// status.
class AppleGLBackend : public Backend_OGL {
public:
    // Everything the constructor needs. Destroying one that still holds things releases the
    // window, then the pixel format, then the owned context: the reverse of the fields' order.
    struct Construction {
        BackendType type = BackendType::NonHMD;
        AppleGL::OwnedContext ownedContext;
        // Someone else's context (the application's or a view's); never destroyed here.
        MacPlatform::GlSystemContext* context = nullptr;
        // A reference of ours on the application's context, when context is the application's.
        MacRef<MacPlatform::GlSystemContext> applicationContext;
        AppleGL::OwnedPixelFormat pixelFormat;
        glm::ivec2 size{0, 0};
        std::unique_ptr<IWindow> window;
        bool borrowedContext = false;
    };

    // Throws the null-pointer error without any context, and whatever initGL throws (the
    // context current on the calling thread). What it took is released again on a failure.
    AppleGLBackend(AppLifecycleManager& lifecycle, Construction construction);
    // Installs a GL view of 800 x 600 points as the window's content, on the main loop while
    // the caller waits (a failure there ends the process), and draws with the view's context;
    // Extended. A null window throws the null-pointer error.
    AppleGLBackend(AppLifecycleManager& lifecycle, std::unique_ptr<IWindow> window);
    // Releases the core's GL objects while the context lives, then the pixel format and the
    // owned context.
    ~AppleGLBackend() override;

    void platformMakeCurrent() override;
    void platformClearCurrent() const override;
    // Flushes; the system offers no wait for the display, so the result is empty.
    std::function<std::chrono::system_clock::time_point()> platformPresentBackbuffer() override;
    void platformFillCompositorTexture(Veyr_GLTexture& texture) override;
    // A new surface of the size, bound to a rectangle texture; a result without texture when
    // the system refuses the surface.
    PlatformSharedRenderTexture platformCreateSharedRenderTexture(GlContext& gl, glm::ivec2 size,
                                                                  SharedTextureAccess access,
                                                                  const RenderTargetOptions& options,
                                                                  const TextureSharingOptions& sharing) override;
    // Binds a new rectangle texture to the id's surface; throws "CGLTexImageIOSurface2D: N"
    // (the name deleted) when the system refuses.
    PlatformSharedRenderTexture platformGetSharedRenderTexture(GlContext& gl, RenderTextureId id,
                                                               SharedTextureAccess access,
                                                               const RenderTargetOptions& options) override;

    MacPlatform::GlSystemContext* context() const { return context_; }

private:
    static Backend_OGL::Construction coreConstruction(Construction& construction);
    static Construction viewConstruction(std::unique_ptr<IWindow> window);

    AppleGL::OwnedContext ownedContext_;
    MacRef<MacPlatform::GlSystemContext> applicationContext_;
    MacPlatform::GlSystemContext* context_ = nullptr;
    AppleGL::OwnedPixelFormat pixelFormat_;
};

} // namespace Veyr
