// The part every window shares: it turns the raw input of a platform window into queued events,
// keeps only the input the window's user asked for, and hands the queue over on request.
#pragma once

#include "common/Exclusive.h"
#include "common/Optional.h"
#include "render/Window.h"

#include <atomic>
#include <cstddef>
#include <set>

namespace Veyr {

// Two threads meet here. The window's user requests input and collects events; the platform
// window's event thread calls the handle* functions and addDropEvent. The key set and the
// queue each have a mutex of their own, never held together; the two request flags are
// written once by the user and read by the event thread; the last mouse position belongs to
// the event thread alone. Nothing here throws except for lack of memory.
class WindowBase : public IWindow {
public:
    // A user that never collects its input cannot make the queue grow beyond this.
    static constexpr size_t maxQueuedEvents = 256;

    // The first call runs enableDragAndDrop, then lets drops through; later calls do nothing.
    void requestDragAndDrop() override;
    // Queues a drop when drops were requested; warns and drops it otherwise.
    void addDropEvent(std::string path) override;
    // Keys are only ever added; there is no way to withdraw one.
    void requestKeyboardInput(const std::vector<uint8_t>& keys) override;
    // The first call runs enableMouseInput, then lets mouse events through.
    void requestMouseInput() override;
    std::vector<WindowEventPtr> getAndClearEvents() override;

    // Hooks run once, on the user's thread, before the matching input is let through.
    virtual void enableDragAndDrop() {}
    virtual void enableMouseInput() {}

    // For the event thread. True when the key was requested, even if a full queue dropped
    // the event; any type other than KeyDown counts as KeyUp.
    bool handleKeyEvent(uint8_t key, KeyEventType type);
    void handleMouseMove(glm::ivec2 position);
    // An absent position is the last one any mouse handler saw, (-1, -1) before the first.
    void handleMouseButtonDown(MouseButton button, Optional<glm::ivec2> position);
    void handleMouseButtonUp(MouseButton button, Optional<glm::ivec2> position);

protected:
    WindowBase() = default;

private:
    glm::ivec2 positionFor(const Optional<glm::ivec2>& position);
    void handleEvent(WindowEventPtr event);

    // Release when set, acquire when read: whatever the hook set up for the platform window
    // is visible to the event thread once it sees the flag.
    std::atomic<bool> dragAndDropRequested{false};
    std::atomic<bool> mouseInputRequested{false};
    glm::ivec2 lastMousePosition{-1, -1};
    Exclusive<std::set<uint8_t>> requestedKeys;
    Exclusive<std::vector<WindowEventPtr>> events;
};

} // namespace Veyr
