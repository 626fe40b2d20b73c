// The null window keeps the size it was asked for.
#include "render/NullWindow.h"

#include "render/WindowCreateParams.h"

namespace Veyr {

NullWindow::NullWindow(const WindowCreateParams& params) : size_(params.size) {}

} // namespace Veyr
