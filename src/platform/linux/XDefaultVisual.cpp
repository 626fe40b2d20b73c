// Asking the server for the default screen's visuals.
#include "platform/linux/XDefaultVisual.h"

#include <X11/Xutil.h>

namespace Veyr {

namespace {

struct XFreeDeleter {
    void operator()(XVisualInfo* list) const { XFree(list); }
};

} // namespace

Optional<XVisualAndDepth> firstVisualOfDefaultScreen(const std::shared_ptr<XDisplay>& display)
{
    if (!display)
        return {};
    Display* dpy = xlibDisplay(display);
    XVisualInfo wanted{};
    wanted.screen = XDefaultScreen(dpy);
    int count = 0;
    // The list is Xlib's; the visuals it points at belong to the display and outlive it.
    const std::unique_ptr<XVisualInfo, XFreeDeleter> list(XGetVisualInfo(dpy, VisualScreenMask, &wanted, &count));
    if (!list || count < 1)
        return {};
    return XVisualAndDepth{list.get()[0].visual, list.get()[0].depth};
}

} // namespace Veyr
