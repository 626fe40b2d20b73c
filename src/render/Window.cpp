// The window every platform can make: one that shows nothing.
#include "render/Window.h"

#include "render/NullWindow.h"
#include "render/WindowCreateParams.h"

namespace Veyr {

std::unique_ptr<NullWindow> IWindow::createNullWindow(const WindowCreateParams& params)
{
    return std::make_unique<NullWindow>(params);
}

} // namespace Veyr
