// The Apple OpenGL backend's factories, which the macOS flavour's backend choice reaches and the
// runtime's other programs call.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <VeyrClient.h>

#include <memory>

namespace Veyr {

class AppLifecycleManager;
class IRenderingBackend;
class IWindow;
struct WindowCreateParams;

// The factories catch nothing: every failure reaches the caller.
//
// Draws into the window on the headset's extended display.
VEYR_EXPORT std::unique_ptr<IRenderingBackend> makeAppleGLExtendedBackend(AppLifecycleManager& lifecycle,
                                                              std::unique_ptr<IWindow> window);
// Draws into a new window of its own (IWindow::create).
VEYR_EXPORT std::unique_ptr<IRenderingBackend> makeAppleGLWindowedBackend(AppLifecycleManager& lifecycle,
                                                              const WindowCreateParams& params);
// Its own off-screen context: 3.2 core, no double buffering; NonHMD.
VEYR_EXPORT std::unique_ptr<IRenderingBackend> makeAppleGLNoDisplayBackend(AppLifecycleManager& lifecycle);
// On the application's context (an OpenGL record's context field), which it never destroys;
// NonHMD. A record of another API throws the invalid-cast error, a null context
// "No context passed to AppleGLBackend".
VEYR_EXPORT std::unique_ptr<IRenderingBackend> makeAppleGLBorrowedBackend(AppLifecycleManager& lifecycle,
                                                              const Veyr_CompositorTexture& texture);

} // namespace Veyr
