// The fonts a Linux system keeps, in order of preference.
#include "render/FontRegistry.h"

namespace Veyr {

std::vector<std::string> FontRegistry::defaultFontPaths()
{
    // The first two are where Fedora-style and Ubuntu systems keep their fonts; the third is
    // where Debian's fonts-freefont-ttf puts the first one, without which a stock Debian system
    // could draw no text.
    return {"/usr/share/fonts/gnu-free/FreeSansBold.ttf", "/usr/share/fonts/truetype/ubuntu/UbuntuMono-R.ttf",
            "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf"};
}

} // namespace Veyr
