// Opening and closing the shared X display.
#include "platform/linux/XDisplay.h"

#include "common/Log.h"

#include <X11/Xlib.h>

namespace Veyr {

std::shared_ptr<XDisplay> connectToX()
{
    // Xlib requires this before the first connection of the process; a function-local static
    // makes it happen once however many threads open displays at the same time.
    static const Status initThreads = [] {
        const Status result = XInitThreads();
        Log(LogLevel::Debug) << "XInitThreads: " << static_cast<int>(result);
        return result;
    }();
    static_cast<void>(initThreads);

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        Log(LogLevel::Debug) << "No X display available.";
        return {};
    }
    std::shared_ptr<XDisplay> shared(reinterpret_cast<XDisplay*>(display), closeXDisplay);
    Log(LogLevel::Debug) << "Opened X display: " << static_cast<const void*>(display);
    return shared;
}

void closeXDisplay(XDisplay* display)
{
    if (display == nullptr)
        return;
    const int result = XCloseDisplay(xlibDisplay(display));
    Log(result == 0 ? LogLevel::Debug : LogLevel::Warning)
        << "Closed X display: " << static_cast<const void*>(display) << " " << result;
}

} // namespace Veyr
