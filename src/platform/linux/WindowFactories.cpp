// The window factories of the Linux build: a null window, and no window on an extended headset
// screen. The macOS layer brings its own bodies.
#include "render/Window.h"

#include "render/HmdDisplayInfo.h"
#include "render/NullWindow.h"
#include "render/WindowCreateParams.h"

namespace Veyr {

std::unique_ptr<IWindow> IWindow::create(const WindowCreateParams& params) { return createNullWindow(params); }

std::unique_ptr<IWindow> IWindow::createOnExtendedHMD(const LocalizedString&, const HmdDisplayInfo&, LogCallback)
{
    return nullptr;
}

} // namespace Veyr
