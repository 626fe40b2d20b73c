// The Metal backend that owns a window and presents into it through a Metal view.
#pragma once

#include "render/metal/MetalBackend.h"
#include "render/metal/VeyrMetalView.h"

#include <memory>

namespace Veyr {

// Owned by shared pointers. The view is made, installed and destroyed on the main thread, whose
// loop must be running while the backend is made, destroyed or asked for its back buffer.
class MetalWindowedBackend final : public MetalBackend {
public:
    // On the system's default device (the null-pointer error without one). Making the view on
    // the main thread cannot fail back to the caller: a refused view ends the process there.
    MetalWindowedBackend(AppLifecycleManager& lifecycle, std::unique_ptr<IWindow> window,
                         const RenderTargetOptions& options);
    ~MetalWindowedBackend() override;

    // The back buffer takes the view over, so only the first call succeeds: later ones throw the
    // null-pointer error. Its size is the view's in backing pixels, its frame period read once.
    std::shared_ptr<IRenderTarget> createBackbufferImpl() override;

private:
    struct Parts;
    MetalWindowedBackend(AppLifecycleManager& lifecycle, Parts parts, const RenderTargetOptions& options);
    static Parts build(std::unique_ptr<IWindow> window);

    VeyrMetalViewPtr view_;
    const RenderTargetOptions options_;
};

} // namespace Veyr
