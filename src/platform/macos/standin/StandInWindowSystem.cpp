// The window server in miniature: windows that record what they are told, screens with a frame,
// a description and a backing scale, and events that travel the responder chain on the main
// loop. Unlike the real server, a window keeps its next responder alive, so that an event that
// arrives after the library let go of the window can still be delivered, and shown to reach
// nothing.
#include "platform/macos/WindowSystem.h"
#include "platform/macos/standin/WindowSystemControls.h"

#include "common/macos/GuiThread.h"
#include "platform/macos/standin/MainLoopControls.h"
#include "platform/macos/standin/StandInHandles.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace Veyr {

using namespace MacPlatform;

namespace {

// Atomic because the calls it counts come from other threads, possibly several at once.
std::atomic<size_t> offMainLoop{0};

// Every entry point of the window server notes who called it.
void noteCaller()
{
    if (std::this_thread::get_id() != MacStandIn::mainLoopThread())
        offMainLoop.fetch_add(1);
}

class StandInView final : public MacView {
public:
    // The size is in points and stays fixed; the backing scale is applied only in the window's
    // record.
    explicit StandInView(MacSize size) : size_(size) {}
    MacRect bounds() const override
    {
        noteCaller();
        return {{0, 0}, size_};
    }

private:
    MacSize size_;
};

class StandInScreen final : public MacScreen {
public:
    explicit StandInScreen(MacStandIn::ScreenSpec spec) : spec_(std::move(spec)) {}
    MacRect frame() const override
    {
        noteCaller();
        return spec_.frame;
    }
    MacText* describeDevice() const override
    {
        noteCaller();
        // Each call makes a new text that the caller owns. A description that is not valid UTF-8
        // gives null, because fromUtf8 refuses it.
        return Text::fromUtf8(spec_.description.c_str());
    }
    // Does not note its caller: window construction and mainScreenScale use it internally, so it
    // is no entry point of the window server.
    double backingScale() const { return spec_.backingScale; }

private:
    MacStandIn::ScreenSpec spec_;
};

// An entry of the screen list that is something else.
class ForeignEntry final : public CountedMacObject<ForeignEntry> {
};

class ApplicationDelegate final : public CountedMacObject<ApplicationDelegate> {
};

// Guards attachedScreens, which setScreens replaces while other threads may list the screens or
// make windows.
std::mutex screensMutex;
std::vector<MacRef<StandInScreen>> attachedScreens;
std::atomic<bool> refusingWindows{false};

double mainScreenScale()
{
    std::lock_guard<std::mutex> lock(screensMutex);
    // The first attached screen counts as the main one. With none attached the scale is 2, the
    // same as the default in ScreenSpec.
    return attachedScreens.empty() ? 2.0 : attachedScreens.front()->backingScale();
}

// The handles the application knows windows by, as it knows the system's window objects.
MacStandIn::HandleTable<MacWindow>& windowHandles()
{
    // Never destroyed: objects may still go during the process's exit.
    static auto& table = *new MacStandIn::HandleTable<MacWindow>(0x3d);
    return table;
}

class StandInWindow final : public MacWindow {
public:
    StandInWindow(MacRect contentRect, uint64_t style, int64_t backing, bool defer, MacScreen* screen)
        : view_(makeMacObject<StandInView>(contentRect.size))
    {
        record_.contentRect = contentRect;
        record_.style = style;
        record_.backing = backing;
        record_.defer = defer;
        record_.screen = screen;
        // The cast is unchecked, so screen must be null or a StandInScreen, never the foreign
        // entry of the screen list. A content size of 800 by 600 points on a screen of scale 2 is
        // recorded as 1600 by 1200 pixels; a null screen takes the main screen's scale.
        const double scale = screen ? static_cast<StandInScreen*>(screen)->backingScale() : mainScreenScale();
        record_.backingWidth = contentRect.size.width * scale;
        record_.backingHeight = contentRect.size.height * scale;
    }
    // Takes the window out of the handle table, so that its handle cannot lead windowOf to a
    // destroyed object.
    ~StandInWindow() override { windowHandles().forget(this); }

    void setReleasedWhenClosed(bool released) override { change([&](auto& r) { r.releasedWhenClosed = released; }); }
    void setLevel(int64_t level) override { change([&](auto& r) { r.levels.push_back(level); }); }
    void setTitle(const MacText* title) override
    {
        change([&](auto& r) {
            r.titleSet = true;
            // A null title and one without a UTF-8 form both become empty; titleSet tells them
            // from a title that was never set. The bytes are copied, so the record does not depend
            // on the text object.
            r.title = title && title->utf8() ? title->utf8() : "";
        });
    }
    void setOpaque(bool opaque) override { change([&](auto& r) { r.opaque = opaque; }); }
    // Kept as a bare pointer, unlike the next responder. Close requests and drags call through it,
    // so it must be replaced or cleared before the delegate goes away.
    void setDelegate(WindowResponder* delegate) override { change([&](auto& r) { r.delegate = delegate; }); }
    void setNextResponder(WindowResponder* responder) override
    {
        // The new responder is retained before the swap, after which kept holds the old one.
        // Locals go in reverse order, so the mutex is unlocked before kept drops the old
        // responder, and a destructor that calls back into this window does not deadlock.
        MacRef<WindowResponder> kept = retainMacObject(responder);
        change([&](auto& r) { r.nextResponder = responder; });
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(nextResponder_, kept);
    }
    void makeKeyAndOrderFront(MacObject* sender) override
    {
        change([&](auto& r) {
            r.orderedFront = true;
            r.orderFrontSender = sender;
        });
    }
    void close() override { change([&](auto& r) { r.closed = true; }); }
    MacView* contentView() const override
    {
        noteCaller();
        std::lock_guard<std::mutex> lock(mutex_);
        // Borrowed: the window holds the reference, and setContentView gives it up when it puts in
        // another view.
        return view_.get();
    }
    void setContentView(MacView* view) override
    {
        // Same order as in setNextResponder: the old view is released only after the mutex is
        // unlocked. The backing size in the record stays that of the rectangle the window was made
        // with.
        MacRef<MacView> kept = retainMacObject(view);
        change([&](auto& r) { r.contentView = view; });
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(view_, kept);
    }
    void registerForDraggedTypes(const std::vector<PasteboardType>& types) override
    {
        // Adds to the earlier registrations instead of replacing them, so a type registered twice
        // is listed twice.
        change([&](auto& r) { r.draggedTypes.insert(r.draggedTypes.end(), types.begin(), types.end()); });
    }
    void setAcceptsMouseMovedEvents(bool accepts) override
    {
        change([&](auto& r) { r.acceptsMouseMoved = accepts; });
    }

    MacStandIn::WindowRecord record() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy taken under the lock, so a reader gets a consistent snapshot while setters run.
        // It does not note its caller, which keeps inspection by the controls out of the off-loop
        // count.
        return record_;
    }

    // On the main loop only, like every delivery.
    WindowResponder* nextResponder() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return nextResponder_.get();
    }

private:
    template <class F>
    void change(F&& f)
    {
        // The setters go through here to be counted and to update the record. f runs with the
        // mutex held, and the mutex is not recursive, so f must not call a method of this window
        // that locks it again.
        noteCaller();
        std::lock_guard<std::mutex> lock(mutex_);
        f(record_);
    }

    mutable std::mutex mutex_;
    MacStandIn::WindowRecord record_;
    MacRef<MacView> view_;
    // This reference is what keeps the responder alive; the pointer of the same name in record_
    // only tells what was set.
    MacRef<WindowResponder> nextResponder_;
};

class StandInEvent final : public MacEvent {
public:
    // The event retains its window, so whoever keeps the event keeps the window too. The window is
    // null for events from makeKeyEvent.
    StandInEvent(uint16_t keyCode, MacPoint location, MacWindow* window)
        : keyCode_(keyCode), location_(location), window_(retainMacObject(window))
    {
    }
    uint16_t keyCode() const override { return keyCode_; }
    MacPoint locationInWindow() const override { return location_; }
    MacWindow* window() const override { return window_.get(); }

private:
    uint16_t keyCode_;
    MacPoint location_;
    MacRef<MacWindow> window_;
};

class StandInPasteboard final : public MacPasteboard {
public:
    StandInPasteboard(Optional<std::vector<std::string>> fileNames, bool withColor)
        : fileNames_(std::move(fileNames)), withColor_(withColor)
    {
    }
    Optional<std::vector<std::string>> propertyList(PasteboardType type) const override
    {
        noteCaller();
        // Absent and empty lists are passed on as they are. Any type other than FileNames is
        // answered as the colour: a list of one string, or absent when there is no colour.
        if (type == PasteboardType::FileNames)
            return fileNames_;
        return withColor_ ? Optional<std::vector<std::string>>(std::vector<std::string>{"colour"})
                          : Optional<std::vector<std::string>>();
    }

private:
    Optional<std::vector<std::string>> fileNames_;
    bool withColor_;
};

class StandInDraggingInfo final : public MacDraggingInfo {
public:
    explicit StandInDraggingInfo(MacRef<StandInPasteboard> pasteboard) : pasteboard_(std::move(pasteboard)) {}
    MacPasteboard* draggingPasteboard() const override { return pasteboard_.get(); }

private:
    MacRef<StandInPasteboard> pasteboard_;
};

// An unchecked cast, valid because makeWindow makes nothing but StandInWindow. A window of another
// class, or null, must not be passed.
StandInWindow& standIn(MacWindow* window) { return *static_cast<StandInWindow*>(window); }

ApplicationDelegate& applicationDelegateObject()
{
    // Lives as long as the application.
    static ApplicationDelegate& delegate = *makeMacObject<ApplicationDelegate>().release();
    return delegate;
}

} // namespace

namespace MacPlatform::WindowSystem {

MacWindow* makeWindow(MacRect contentRect, uint64_t style, int64_t backing, bool defer, MacScreen* screen)
{
    noteCaller();
    // Refusal is a null result, with no window made and no handle given out. Otherwise the caller
    // owns the returned reference.
    if (refusingWindows.load())
        return nullptr;
    return makeMacObject<StandInWindow>(contentRect, style, backing, defer, screen).release();
}

std::vector<MacRef<MacObject>> screens()
{
    noteCaller();
    std::vector<MacRef<MacObject>> list;
    // Comes first, so code that takes entries for screens without checking meets it at once. It
    // also shifts the positions: screenAt(0) is entry 1 of this list.
    list.push_back(makeMacObject<ForeignEntry>());
    std::lock_guard<std::mutex> lock(screensMutex);
    // Each entry holds its own reference, so a list already handed out stays usable after
    // setScreens replaces the screens.
    for (const MacRef<StandInScreen>& screen : attachedScreens)
        list.push_back(retainMacObject<MacObject>(screen.get()));
    return list;
}

MacObject* applicationDelegate()
{
    noteCaller();
    // The same object that MacStandIn::applicationDelegate returns, so the sender recorded by
    // makeKeyAndOrderFront can be compared with it by address.
    return &applicationDelegateObject();
}

// Like the system's, these two need not run on the main thread.
void* nativeWindow(const MacWindow* window) { return windowHandles().handleOf(window); }

MacWindow* adoptNativeWindow(void* handle) { return windowHandles().adopt(handle).release(); }

} // namespace MacPlatform::WindowSystem

namespace MacStandIn {

MacWindow* windowOf(void* handle) { return windowHandles().find(handle); }

void setScreens(const std::vector<ScreenSpec>& screens)
{
    // The new screens are made before locking. made is declared before the lock and holds the old
    // screens after the swap, so they are released once the mutex is free.
    std::vector<MacRef<StandInScreen>> made;
    for (const ScreenSpec& spec : screens)
        made.push_back(makeMacObject<StandInScreen>(spec));
    std::lock_guard<std::mutex> lock(screensMutex);
    attachedScreens.swap(made);
}

MacScreen* screenAt(size_t index)
{
    std::lock_guard<std::mutex> lock(screensMutex);
    // Indexes count only real screens, without the foreign entry; one past the end gives null.
    return index < attachedScreens.size() ? attachedScreens[index].get() : nullptr;
}

// Read at each makeWindow, so windows that already exist are not affected.
void refuseWindows(bool refuse) { refusingWindows.store(refuse); }

WindowRecord windowRecord(MacWindow* window) { return standIn(window).record(); }

MacObject* applicationDelegate() { return &applicationDelegateObject(); }

// The count is never reset. To check one stretch of work, compare a reading from before it with
// one from after.
size_t callsOffMainLoop() { return offMainLoop.load(); }

MacRef<MacEvent> makeKeyEvent(uint16_t keyCode) { return makeMacObject<StandInEvent>(keyCode, MacPoint{}, nullptr); }

void postKey(MacWindow* window, uint16_t keyCode, bool down)
{
    // Holds the window until delivery is over, even if the handler drops the last other reference
    // to it.
    MacRef<MacWindow> kept = retainMacObject(window);
    runOnGuiThread(
        [&] {
            // Looked up on the main loop at delivery, not when the key is posted, so a responder
            // cleared in the meantime gets nothing. The lambda captures locals by reference, which
            // is sound only because the final true makes the call wait.
            WindowResponder* responder = standIn(window).nextResponder();
            if (!responder)
                return;
            const MacRef<MacEvent> event = makeMacObject<StandInEvent>(keyCode, MacPoint{}, window);
            if (down)
                responder->keyDown(event.get());
            else
                responder->keyUp(event.get());
        },
        true);
}

void postMouse(MacWindow* window, MouseMessage message, MacPoint location)
{
    MacRef<MacWindow> kept = retainMacObject(window);
    runOnGuiThread(
        [&] {
            WindowResponder* responder = standIn(window).nextResponder();
            if (!responder)
                return;
            // Mouse events carry key code 0; the kind of message shows only in which responder
            // method is called.
            const MacRef<MacEvent> made = makeMacObject<StandInEvent>(0, location, window);
            MacEvent* event = made.get();
            switch (message) {
            case MouseMessage::Moved:
                // Only plain moves depend on this flag. Drags and buttons are delivered whatever
                // its value.
                if (standIn(window).record().acceptsMouseMoved)
                    responder->mouseMoved(event);
                break;
            case MouseMessage::LeftDown: responder->mouseDown(event); break;
            case MouseMessage::LeftDragged: responder->mouseDragged(event); break;
            case MouseMessage::LeftUp: responder->mouseUp(event); break;
            case MouseMessage::RightDown: responder->rightMouseDown(event); break;
            case MouseMessage::RightDragged: responder->rightMouseDragged(event); break;
            case MouseMessage::RightUp: responder->rightMouseUp(event); break;
            case MouseMessage::OtherDown: responder->otherMouseDown(event); break;
            case MouseMessage::OtherDragged: responder->otherMouseDragged(event); break;
            case MouseMessage::OtherUp: responder->otherMouseUp(event); break;
            }
        },
        true);
}

bool postCloseRequest(MacWindow* window)
{
    MacRef<MacWindow> kept = retainMacObject(window);
    bool closed = false;
    runOnGuiThread(
        [&] {
            // Goes to the delegate, not the next responder. A refusal leaves closed false and the
            // window untouched; without a delegate the window closes unasked.
            WindowResponder* delegate = standIn(window).record().delegate;
            if (delegate && !delegate->windowShouldClose(window))
                return;
            window->close();
            closed = true;
        },
        true);
    return closed;
}

uint64_t postDragEnter(MacWindow* window)
{
    MacRef<MacWindow> kept = retainMacObject(window);
    uint64_t accepted = 0;
    runOnGuiThread(
        [&] {
            WindowResponder* delegate = standIn(window).record().delegate;
            if (!delegate)
                return;
            // The pasteboard of an entering drag has no file list and a colour, so a delegate that
            // asks for FileNames gets an absent value.
            const MacRef<MacDraggingInfo> drag =
                makeMacObject<StandInDraggingInfo>(makeMacObject<StandInPasteboard>(Optional<std::vector<std::string>>(), true));
            accepted = delegate->draggingEntered(drag.get());
        },
        true);
    return accepted;
}

bool postDrop(MacWindow* window, const Optional<std::vector<std::string>>& fileNames, bool withColor)
{
    MacRef<MacWindow> kept = retainMacObject(window);
    bool accepted = false;
    runOnGuiThread(
        [&] {
            WindowResponder* delegate = standIn(window).record().delegate;
            if (!delegate)
                return;
            // The pasteboard is built from the arguments as given: an empty list of names reaches
            // the delegate as present but empty. The drag lives only for this call unless the
            // delegate retains it.
            const MacRef<MacDraggingInfo> drag =
                makeMacObject<StandInDraggingInfo>(makeMacObject<StandInPasteboard>(fileNames, withColor));
            accepted = delegate->performDragOperation(drag.get());
        },
        true);
    return accepted;
}

} // namespace MacStandIn

} // namespace Veyr
