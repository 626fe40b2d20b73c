// The window factories of the macOS build: an ordinary window, or a borderless one over the
// screen that shows the headset.
#include "render/Window.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "platform/macos/AppleWindow.h"
#include "common/macos/GuiThread.h"
#include "common/macos/TextBridge.h"
#include "platform/macos/WindowSystem.h"
#include "render/HmdDisplayInfo.h"
#include "render/NullWindow.h"
#include "render/WindowCreateParams.h"

#include <string>
#include <vector>

namespace Veyr {

using namespace MacPlatform;

namespace {

// What the search learnt of one screen on the main thread, reported from the calling thread.
struct ExaminedScreen {
    MacRef<MacScreen> screen;
    std::string description;
    bool matches = false;
};

// The screens up to and including the first whose frame has the headset's size, either way
// round (a panel mounted in portrait). Entries that are not screens are passed over.
std::vector<ExaminedScreen> examineScreens(glm::dvec2 headset)
{
    std::vector<ExaminedScreen> examined;
    runOnGuiThread(
        [&] {
            for (const MacRef<MacObject>& entry : WindowSystem::screens()) {
                auto* screen = dynamic_cast<MacScreen*>(entry.get());
                if (!screen)
                    continue;
                const MacSize size = screen->frame().size;
                ExaminedScreen found;
                found.screen = retainMacObject(screen);
                found.matches = (size.width == headset.x && size.height == headset.y) ||
                                (size.width == headset.y && size.height == headset.x);
                const MacRef<MacText> description = adoptMacObject(screen->describeDevice());
                found.description = fromNSString(description.get());
                examined.push_back(std::move(found));
                if (examined.back().matches)
                    return;
            }
        },
        true);
    return examined;
}

} // namespace

std::unique_ptr<IWindow> IWindow::create(const WindowCreateParams& params)
{
    try {
        return std::make_unique<AppleWindow>(params);
    } catch (...) {
        Log(LogLevel::Error) << "Unable to create window: " << CurrentExceptionMessage();
    }
    return createNullWindow(params);
}

std::unique_ptr<IWindow> IWindow::createOnExtendedHMD(const LocalizedString& title, const HmdDisplayInfo& display,
                                                      LogCallback log)
{
    try {
        log(LogLevel::Debug) << "Looking for HMD Screen";
        const glm::dvec2 headset(display.size.x, display.size.y);
        for (ExaminedScreen& candidate : examineScreens(headset)) {
            log(LogLevel::Debug) << "  Screen " << (candidate.matches ? "match: " : "miss: ")
                                 << candidate.description;
            if (!candidate.matches)
                continue;
            WindowCreateParams params;
            params.title = title;
            params.screen = candidate.screen.get(); // the screen frame decides the size
            return std::make_unique<AppleWindow>(params);
        }
    } catch (...) {
        Log(LogLevel::Error) << "Unable to create window: " << CurrentExceptionMessage();
    }
    return nullptr;
}

} // namespace Veyr
