// The fonts a macOS system keeps, in order of preference.
#include "render/FontRegistry.h"

namespace Veyr {

std::vector<std::string> FontRegistry::defaultFontPaths()
{
    return {"/Library/Fonts/Arial Unicode.ttf", "/Library/Fonts/Arial.ttf"};
}

} // namespace Veyr
