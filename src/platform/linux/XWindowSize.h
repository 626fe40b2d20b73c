// The window sizes the X protocol can carry, checked before a window factory makes any X call.
#pragma once

#include "common/Log.h"
#include "render/GlmLayout.h"

namespace Veyr {

// Each side of an X window is 1 to 65535 pixels: the protocol sends it as 16 bits unsigned,
// a 0 is an error the server answers later, and a negative side would wrap to a huge window.
constexpr int maxXWindowSide = 0xFFFF;

constexpr bool xWindowSizeFits(glm::ivec2 size)
{
    return size.x >= 1 && size.y >= 1 && size.x <= maxXWindowSide && size.y <= maxXWindowSide;
}

// xWindowSizeFits, with an Error line under the caller's tag (such as "XlibWindow") when not.
inline bool xWindowSizeFitsOrLog(const char* tag, glm::ivec2 size)
{
    if (xWindowSizeFits(size))
        return true;
    Log(LogLevel::Error) << tag << ": cannot make a window of size (" << size.x << ", " << size.y
                         << "): each side must be 1 to " << maxXWindowSide;
    return false;
}

} // namespace Veyr
