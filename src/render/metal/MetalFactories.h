// The Metal backend's factories, which the macOS flavour's backend choice reaches and the
// runtime's other programs call.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "render/RenderingBackend.h"

#include <VeyrClient.h>

#include <memory>

namespace Veyr {

class IWindow;

// None of them catches: every failure reaches the caller. Each backend is NonHMD with the flip
// flag set.
// On the system's default device; the null-pointer error when there is none.
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeMetalNoDisplayBackend(AppLifecycleManager& lifecycle);
// On the device of the application's texture (a Veyr_MetalTexture record holding the system's
// texture object), which it retains.
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeMetalBorrowedBackend(AppLifecycleManager& lifecycle,
                                                            const Veyr_CompositorTexture& texture);
// A new window from IWindow::create, with a Metal view as its content; the options are the back
// buffer's.
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeMetalWindowedBackend(AppLifecycleManager& lifecycle,
                                                            const WindowCreateParams& params,
                                                            const RenderTargetOptions& options);
// On a window already placed on the headset's display.
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeMetalExtendedBackend(AppLifecycleManager& lifecycle,
                                                            std::unique_ptr<IWindow> window,
                                                            const RenderTargetOptions& options);

} // namespace Veyr
