// The window server as the windows reach it: windows and their content views, the screens, the
// input events a window hands on, and the pasteboard of a drag. Every call is made on the main
// thread.
#pragma once

#include "common/Optional.h"
#include "common/macos/MacObject.h"
#include "common/macos/MacText.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Veyr::MacPlatform {

// In points, origin at the bottom left, as the window server measures.
struct MacPoint {
    double x = 0;
    double y = 0;
};
struct MacSize {
    double width = 0;
    double height = 0;
};
struct MacRect {
    MacPoint origin;
    MacSize size;
};

// Bits of a window's style; none at all is a borderless window.
namespace WindowStyle {
constexpr uint64_t titled = 1u << 0;
constexpr uint64_t closable = 1u << 1;
constexpr uint64_t miniaturizable = 1u << 2;
constexpr uint64_t resizable = 1u << 3;
} // namespace WindowStyle

// How a window's pixels are kept: in a buffer of its own.
constexpr int64_t bufferedBacking = 2;

// Window levels: ordinary windows, and the status level above them and the menu bar.
constexpr int64_t normalWindowLevel = 0;
constexpr int64_t statusWindowLevel = 25;

// What a drag may carry.
enum class PasteboardType { Color, FileNames };

// The answer a drag destination gives when it takes whatever the drag offers.
constexpr uint64_t everyDragOperation = ~uint64_t(0);

class MacWindow;

class MacView : public CountedMacObject<MacView> {
public:
    virtual MacRect bounds() const = 0;
};

// One attached display.
class MacScreen : public CountedMacObject<MacScreen> {
public:
    virtual MacRect frame() const = 0;
    // The text of the screen's description (its device properties), holding one reference for
    // the caller.
    virtual MacText* describeDevice() const = 0;
};

// A key or mouse event on its way to a window.
class MacEvent : public CountedMacObject<MacEvent> {
public:
    // The physical key, by its position on an ANSI keyboard.
    virtual uint16_t keyCode() const = 0;
    virtual MacPoint locationInWindow() const = 0;
    // The window the event belongs to, borrowed; null when none.
    virtual MacWindow* window() const = 0;
};

class MacPasteboard : public CountedMacObject<MacPasteboard> {
public:
    // The list the pasteboard holds under the type (for file names, one path each); empty when
    // it holds none.
    virtual Optional<std::vector<std::string>> propertyList(PasteboardType type) const = 0;
};

// A drag over a window.
class MacDraggingInfo : public CountedMacObject<MacDraggingInfo> {
public:
    // Borrowed from the drag.
    virtual MacPasteboard* draggingPasteboard() const = 0;
};

// What a window hands its input to: its delegate hears of close requests and drags, its next
// responder gets the key and mouse events its content view leaves alone. A responder that does
// not override a message lets the event go.
class WindowResponder : public CountedMacObject<WindowResponder> {
public:
    virtual void keyDown(MacEvent*) {}
    virtual void keyUp(MacEvent*) {}
    virtual void mouseMoved(MacEvent*) {}
    virtual void mouseDown(MacEvent*) {}
    virtual void mouseDragged(MacEvent*) {}
    virtual void mouseUp(MacEvent*) {}
    virtual void rightMouseDown(MacEvent*) {}
    virtual void rightMouseDragged(MacEvent*) {}
    virtual void rightMouseUp(MacEvent*) {}
    virtual void otherMouseDown(MacEvent*) {}
    virtual void otherMouseDragged(MacEvent*) {}
    virtual void otherMouseUp(MacEvent*) {}
    // Whether the window may close.
    virtual bool windowShouldClose(MacWindow*) { return true; }
    // The operations the destination accepts.
    virtual uint64_t draggingEntered(MacDraggingInfo*) { return 0; }
    virtual bool performDragOperation(MacDraggingInfo*) { return false; }
};

class MacWindow : public CountedMacObject<MacWindow> {
public:
    virtual void setReleasedWhenClosed(bool released) = 0;
    virtual void setLevel(int64_t level) = 0;
    // title may be null.
    virtual void setTitle(const MacText* title) = 0;
    virtual void setOpaque(bool opaque) = 0;
    // Neither is retained: the window only points at them.
    virtual void setDelegate(WindowResponder* delegate) = 0;
    virtual void setNextResponder(WindowResponder* responder) = 0;
    // Shows the window in front and gives it the keyboard; sender may be null.
    virtual void makeKeyAndOrderFront(MacObject* sender) = 0;
    virtual void close() = 0;
    // Borrowed; null when the window has no content view.
    virtual MacView* contentView() const = 0;
    // The window keeps its own reference to the view, and lets the one before go.
    virtual void setContentView(MacView* view) = 0;
    virtual void registerForDraggedTypes(const std::vector<PasteboardType>& types) = 0;
    virtual void setAcceptsMouseMovedEvents(bool accepts) = 0;
};

namespace WindowSystem {

// A new window holding one reference for the caller; null when the system refuses it. screen
// may be null (the main screen).
MacWindow* makeWindow(MacRect contentRect, uint64_t style, int64_t backing, bool defer, MacScreen* screen);

// The attached screens, one reference each. An entry may be null or not a screen at all.
std::vector<MacRef<MacObject>> screens();

// The application's delegate, borrowed; may be null.
MacObject* applicationDelegate();

// Unlike the rest, these two may be called on any thread.
// The window object the application knows a window of ours by (the system's own window), as
// IWindow::nativeHandleApple hands it out; valid while the window lives. Null for null.
void* nativeWindow(const MacWindow* window);
// The window of ours a window object of the system names, holding one reference for the
// caller; null for null and for a handle that names no window.
MacWindow* adoptNativeWindow(void* handle);

} // namespace WindowSystem

} // namespace Veyr::MacPlatform
