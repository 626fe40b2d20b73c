// A second client of the test's X server: it injects input the way the server makes it
// (XTest), plays the window manager's and other clients' requests, and reads back what the
// window under test asked the server for.
#pragma once

#include "support/Eventually.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xcb/xcb.h>

#include <glm/vec2.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace VeyrTest {

class XcbPeer {
public:
    // Connects to the display named by DISPLAY; ok() is false when that fails.
    XcbPeer() : display_(XOpenDisplay(nullptr))
    {
        if (display_)
            connection_ = XGetXCBConnection(display_);
    }
    ~XcbPeer()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    XcbPeer(const XcbPeer&) = delete;
    XcbPeer& operator=(const XcbPeer&) = delete;

    bool ok() const { return display_ != nullptr; }
    xcb_connection_t* connection() const { return connection_; }

    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }

    xcb_atom_t atom(const std::string& name) const
    {
        auto cookie = xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str());
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
        return reply ? reply->atom : 0;
    }

    // The property's bytes as the server holds them; empty when it is not set.
    std::string property(xcb_window_t window, xcb_atom_t property) const
    {
        auto cookie = xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
        if (!reply)
            return {};
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return std::string(bytes, static_cast<size_t>(xcb_get_property_value_length(reply.get())));
    }

    // XCB_MAP_STATE_UNMAPPED, _UNVIEWABLE or _VIEWABLE; -1 for a window that does not exist.
    int mapState(xcb_window_t window) const
    {
        auto cookie = xcb_get_window_attributes(connection_, window);
        Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(connection_, cookie, nullptr));
        return reply ? reply->map_state : -1;
    }

    uint32_t eventMask(xcb_window_t window) const
    {
        auto cookie = xcb_get_window_attributes(connection_, window);
        Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(connection_, cookie, nullptr));
        return reply ? reply->your_event_mask | reply->all_event_masks : 0;
    }

    glm::ivec2 size(xcb_window_t window) const
    {
        Reply<xcb_get_geometry_reply_t> reply(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
        return reply ? glm::ivec2(reply->width, reply->height) : glm::ivec2(-1, -1);
    }

    int childrenOfRoot() const
    {
        Reply<xcb_query_tree_reply_t> reply(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root()), nullptr));
        return reply ? xcb_query_tree_children_length(reply.get()) : -1;
    }

    bool waitViewable(xcb_window_t window) const
    {
        return eventually([&] { return mapState(window) == XCB_MAP_STATE_VIEWABLE; });
    }

    // Pointer motion to a position on the screen; a window at the origin gets it in its own
    // coordinates, and with no window manager the keyboard focus follows the pointer.
    void moveTo(int x, int y)
    {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
    }
    void key(unsigned keycode, bool press)
    {
        XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void tap(unsigned keycode)
    {
        key(keycode, true);
        key(keycode, false);
    }
    void button(unsigned button, bool press)
    {
        XTestFakeButtonEvent(display_, button, press ? True : False, CurrentTime);
        XSync(display_, False);
    }

    // A client message of format 32 with the given first data word, delivered the way a
    // window manager sends one: to the window's creator.
    void sendClientMessage(xcb_window_t window, xcb_atom_t type, uint32_t firstWord)
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = type;
        message.data.data32[0] = firstWord;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        sync();
    }

    void resize(xcb_window_t window, uint32_t width, uint32_t height)
    {
        const uint32_t values[] = {width, height};
        xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        sync();
    }

    void destroy(xcb_window_t window)
    {
        xcb_destroy_window(connection_, window);
        sync();
    }

    // Every request sent so far has been handled by the server.
    void sync() { roundTrip(connection_); }

    // The same for another client's connection, such as the one of the window under test
    // (while no other thread reads from it).
    static void roundTrip(xcb_connection_t* connection)
    {
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

private:
    struct Free {
        void operator()(void* p) const { free(p); }
    };
    template <class T>
    using Reply = std::unique_ptr<T, Free>;

    Display* display_;
    xcb_connection_t* connection_ = nullptr;
};

} // namespace VeyrTest
