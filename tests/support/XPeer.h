// A second client of the test's X server, playing the user and the window manager: it injects
// input through XTest, resizes windows, sends client messages and reads window state back.
// Every call waits until the server has handled it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace VeyrTest {

class XPeer {
public:
    XPeer() : display_(XOpenDisplay(nullptr)) {}
    ~XPeer()
    {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    XPeer(const XPeer&) = delete;
    XPeer& operator=(const XPeer&) = delete;

    bool ok() const { return display_ != nullptr; }
    Display* display() const { return display_; }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // Moves the pointer to a root position; inside a window that also gives it the keyboard.
    void movePointer(int rootX, int rootY)
    {
        XTestFakeMotionEvent(display_, -1, rootX, rootY, 0);
        XSync(display_, False);
    }
    void key(unsigned keycode, bool press)
    {
        XTestFakeKeyEvent(display_, keycode, press ? True : False, 0);
        XSync(display_, False);
    }
    void tapKey(unsigned keycode)
    {
        key(keycode, true);
        key(keycode, false);
    }
    void button(unsigned number, bool press)
    {
        XTestFakeButtonEvent(display_, number, press ? True : False, 0);
        XSync(display_, False);
    }
    void clickButton(unsigned number)
    {
        button(number, true);
        button(number, false);
    }
    void resize(Window window, unsigned width, unsigned height)
    {
        XResizeWindow(display_, window, width, height);
        XSync(display_, False);
    }
    void move(Window window, int x, int y)
    {
        XMoveWindow(display_, window, x, y);
        XSync(display_, False);
    }
    // A client message of type WM_PROTOCOLS, as a window manager sends it: to the window's own
    // client, with the given first data word.
    void sendClientMessage(Window window, long firstWord)
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom("WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = firstWord;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XSync(display_, False);
    }

    XWindowAttributes attributes(Window window)
    {
        XWindowAttributes a{};
        EXPECT_NE(XGetWindowAttributes(display_, window, &a), 0);
        return a;
    }
    std::string name(Window window)
    {
        char* text = nullptr;
        std::string result;
        if (XFetchName(display_, window, &text) != 0 && text != nullptr)
            result = text;
        XFree(text);
        return result;
    }
    // The window's property of type ATOM, empty when it has none.
    std::vector<Atom> atoms(Window window, const char* property)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<Atom> result;
        if (XGetWindowProperty(display_, window, atom(property), 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                               &data) == Success &&
            type == XA_ATOM && format == 32) {
            const auto* values = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < count; ++i)
                result.push_back(static_cast<Atom>(values[i]));
        }
        XFree(data);
        return result;
    }
    // The top-level windows on the screen, in stacking order.
    std::vector<Window> topLevelWindows()
    {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::vector<Window> result;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) != 0)
            result.assign(children, children + count);
        XFree(children);
        return result;
    }

private:
    Display* display_;
};

} // namespace VeyrTest
