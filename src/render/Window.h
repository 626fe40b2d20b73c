// The window a backend presents into, and the factories of the rendering layer that make one.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/LogLevel.h"
#include "common/Optional.h"
#include "render/GlmLayout.h"
#include "render/WindowEvents.h"

#include <glm/vec2.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Veyr {

class LocalizedString;
class NullWindow;
struct HmdDisplayInfo;
struct WindowCreateParams;

// Owned by the backend that presents into it. Every window derives from WindowBase, which
// implements the input operations; see there which thread may call what.
class VEYR_EXPORT IWindow {
public:
    // Where a window reports what it finds while it opens, at the level given.
    using LogCallback = std::function<std::ostream&(LogLevel)>;

    IWindow() = default;
    IWindow(const IWindow&) = delete;
    IWindow& operator=(const IWindow&) = delete;
    virtual ~IWindow() = default;

    // The drawable size in pixels.
    virtual glm::ivec2 contentSize() const = 0;
    // Hz; empty while no rate is known.
    virtual Optional<float> refreshRate() const { return {}; }
    virtual void checkForRefreshRateUpdate() {}
    virtual void* nativeHandleWin32() { return nullptr; }
    virtual void* nativeHandleApple() { return nullptr; }
    // True once the user asked to close the window.
    virtual bool quitRequested() const = 0;
    virtual void requestDragAndDrop() = 0;
    virtual void addDropEvent(std::string path) = 0;
    virtual void requestKeyboardInput(const std::vector<uint8_t>& keys) = 0;
    virtual void requestMouseInput() = 0;
    // The queued events, oldest first; the window keeps none of them.
    virtual std::vector<WindowEventPtr> getAndClearEvents() = 0;

    // On Linux a null window of the requested size: the Linux backends make their X windows
    // themselves.
    static std::unique_ptr<IWindow> create(const WindowCreateParams& params);
    // A window with no native window behind it, on every platform.
    static std::unique_ptr<NullWindow> createNullWindow(const WindowCreateParams& params);
    // On Linux always null, so that the caller tries its next candidate.
    static std::unique_ptr<IWindow> createOnExtendedHMD(const LocalizedString& title, const HmdDisplayInfo& display,
                                                        LogCallback log);
};

} // namespace Veyr
