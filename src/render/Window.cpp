// The window factories of the Linux build; the macOS layer brings its own bodies.
#include "render/Window.h"

#include "render/HmdDisplayInfo.h"
#include "render/NullWindow.h"
#include "render/WindowCreateParams.h"

namespace Veyr {

std::unique_ptr<IWindow> IWindow::create(const WindowCreateParams& params) { return createNullWindow(params); }

std::unique_ptr<NullWindow> IWindow::createNullWindow(const WindowCreateParams& params)
{
    return std::make_unique<NullWindow>(params);
}

std::unique_ptr<IWindow> IWindow::createOnExtendedHMD(const LocalizedString&, const HmdDisplayInfo&, LogCallback)
{
    return nullptr;
}

} // namespace Veyr
