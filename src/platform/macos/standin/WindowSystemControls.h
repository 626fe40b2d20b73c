// Test controls of the stand-in window server: the attached screens, what the library did to
// each window, and input as a user would make it, delivered on the main loop.
#pragma once

#include "common/macos/MacObject.h"
#include "platform/macos/WindowSystem.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Veyr::MacStandIn {

struct ScreenSpec {
    MacPlatform::MacRect frame;
    std::string description;
    double backingScale = 2;
};

// Replaces the attached screens. The list the window server hands out holds one entry that is
// not a screen before them. Call while no window search runs.
void setScreens(const std::vector<ScreenSpec>& screens);
// The i-th screen of the last setScreens, borrowed; it lives until the next setScreens.
MacPlatform::MacScreen* screenAt(size_t index);

// While set, the window server refuses to make windows.
void refuseWindows(bool refuse);

// Everything the library told one window, in the order it matters.
struct WindowRecord {
    MacPlatform::MacRect contentRect;
    uint64_t style = 0;
    int64_t backing = 0;
    bool defer = false;
    MacPlatform::MacScreen* screen = nullptr;
    bool releasedWhenClosed = true;
    std::vector<int64_t> levels; // every setLevel, in order
    bool titleSet = false;
    std::string title; // empty for a null title
    bool opaque = false;
    MacPlatform::WindowResponder* delegate = nullptr;
    MacPlatform::WindowResponder* nextResponder = nullptr;
    bool orderedFront = false;
    MacObject* orderFrontSender = nullptr;
    std::vector<MacPlatform::PasteboardType> draggedTypes;
    bool acceptsMouseMoved = false;
    bool closed = false;
    // Set by setContentView only; null for the view the window was made with.
    MacPlatform::MacView* contentView = nullptr;
    // Content view size in backing pixels: the points times the screen's backing scale.
    double backingWidth = 0;
    double backingHeight = 0;
};
WindowRecord windowRecord(MacPlatform::MacWindow* window);

// The window a handle of IWindow::nativeHandleApple names, borrowed; null when it names none.
MacPlatform::MacWindow* windowOf(void* handle);

// The object the application has as its delegate.
MacObject* applicationDelegate();

// Calls of the window server made from a thread other than the main loop, since the start.
size_t callsOffMainLoop();

// A key event outside any window, for the key table.
MacRef<MacPlatform::MacEvent> makeKeyEvent(uint16_t keyCode);

enum class MouseMessage {
    Moved,
    LeftDown,
    LeftDragged,
    LeftUp,
    RightDown,
    RightDragged,
    RightUp,
    OtherDown,
    OtherDragged,
    OtherUp,
};

// Each is delivered to the window on the main loop and returns once it has been. Key and mouse
// messages go to the window's next responder; a move reaches it only while the window accepts
// moves, as the window server makes none otherwise.
void postKey(MacPlatform::MacWindow* window, uint16_t keyCode, bool down);
// location: in points from the bottom left of the window's content.
void postMouse(MacPlatform::MacWindow* window, MouseMessage message, MacPlatform::MacPoint location);
// The close button: asks the delegate, closes when it agrees (or when there is none). True when
// the window closed.
bool postCloseRequest(MacPlatform::MacWindow* window);
// A drag entering the window: the operations the delegate accepts, 0 without a delegate.
uint64_t postDragEnter(MacPlatform::MacWindow* window);
// A drop of file names (a colour rides along when withColor): the delegate's answer, false
// without a delegate. fileNames empty and absent differ: absent puts no file list on the
// pasteboard at all.
bool postDrop(MacPlatform::MacWindow* window, const Optional<std::vector<std::string>>& fileNames,
              bool withColor = false);

} // namespace Veyr::MacStandIn
