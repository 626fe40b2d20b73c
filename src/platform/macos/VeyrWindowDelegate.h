// The responder behind every window of the library: it turns the window server's key, mouse,
// close and drag messages into the events of the window's queue.
#pragma once

#include "platform/macos/WindowSystem.h"
#include "render/WindowEvents.h"

#include <atomic>
#include <memory>

namespace Veyr {

class WindowBase;

// Made, told and released by its AppleWindow, on the main thread; the window server calls it on
// the main thread too. The window pointer is borrowed and forgotten by clearReferences before
// the window goes, so a message that arrives later reaches nothing. Never throws except for
// lack of memory.
class VeyrWindowDelegate final : public MacPlatform::WindowResponder {
public:
    // quitRequested is shared with the window, which reads it from any thread.
    VeyrWindowDelegate(WindowBase* window, std::shared_ptr<std::atomic<bool>> quitRequested);

    void clearReferences();

    void keyDown(MacPlatform::MacEvent* event) override;
    void keyUp(MacPlatform::MacEvent* event) override;
    void mouseMoved(MacPlatform::MacEvent* event) override;
    void mouseDown(MacPlatform::MacEvent* event) override;
    void mouseDragged(MacPlatform::MacEvent* event) override;
    void mouseUp(MacPlatform::MacEvent* event) override;
    void rightMouseDown(MacPlatform::MacEvent* event) override;
    void rightMouseDragged(MacPlatform::MacEvent* event) override;
    void rightMouseUp(MacPlatform::MacEvent* event) override;
    void otherMouseDown(MacPlatform::MacEvent* event) override;
    void otherMouseDragged(MacPlatform::MacEvent* event) override;
    void otherMouseUp(MacPlatform::MacEvent* event) override;
    // Sets the quit flag and keeps the window open: its owner decides what happens.
    bool windowShouldClose(MacPlatform::MacWindow* window) override;
    uint64_t draggingEntered(MacPlatform::MacDraggingInfo* sender) override;
    // Queues one drop per file name, in the pasteboard's order.
    bool performDragOperation(MacPlatform::MacDraggingInfo* sender) override;

private:
    void move(MacPlatform::MacEvent* event);
    void buttonDown(MacPlatform::MacEvent* event, MouseButton button);
    void buttonUp(MacPlatform::MacEvent* event, MouseButton button);

    WindowBase* window_;
    std::shared_ptr<std::atomic<bool>> quitRequested_;
};

} // namespace Veyr
