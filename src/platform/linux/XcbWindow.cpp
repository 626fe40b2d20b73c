// The XCB window: its creation, its event thread and its refresh-rate query.
#include "platform/linux/XcbWindow.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/NamedThread.h"
#include "common/ThrowStream.h"
#include "platform/linux/XDisplay.h"
#include "platform/linux/XKeyMap.h"
#include "platform/linux/XcbConn.h"
#include "platform/linux/XWindowSize.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace Veyr {

namespace {

constexpr uint32_t eventMask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                               XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
static_assert(eventMask == 0x2004F);

// "VEYR" as both the instance and the class name.
constexpr char wmClass[] = "VEYR\0VEYR";
static_assert(sizeof(wmClass) == 10);

constexpr uint8_t sentEventBit = 0x80;
constexpr uint16_t doubleScanFlag = XCB_RANDR_MODE_FLAG_DOUBLE_SCAN; // 0x20
constexpr uint16_t interlaceFlag = XCB_RANDR_MODE_FLAG_INTERLACE; // 0x10

// XCB hands out replies and events allocated with malloc.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// The reply, or null after an error, which is logged.
XcbPtr<xcb_intern_atom_reply_t> internAtomGet(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie)
{
    xcb_generic_error_t* error = nullptr;
    XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, &error));
    if (error) {
        std::free(error);
        Log(LogLevel::Error) << "Veyr: xcb failed to intern an atom: cookie:" << cookie.sequence;
        return nullptr;
    }
    return reply;
}

std::string sizeText(glm::ivec2 size)
{
    return "(" + std::to_string(size.x) + ", " + std::to_string(size.y) + ")";
}

MouseButton buttonFor(xcb_button_t detail)
{
    switch (detail) {
    case 1:
        return MouseButton::Left;
    case 2:
        return MouseButton::Middle;
    case 3:
        return MouseButton::Right;
    default:
        return MouseButton::None;
    }
}

} // namespace

// Owns the window it was given (if any) on its own connection; the atoms are those of a
// windowed XcbWindow and stay 0 on a window-less one, or when the server could not intern one.
class XcbWindowImpl {
public:
    explicit XcbWindowImpl(std::shared_ptr<XDisplay> display) : conn(std::move(display))
    {
        data.connection = conn.connection();
    }
    XcbWindowImpl(const XcbWindowImpl&) = delete;
    XcbWindowImpl& operator=(const XcbWindowImpl&) = delete;

    ~XcbWindowImpl()
    {
        // A lost connection takes no requests; the window went with the server.
        if (data.window == 0 || xcb_connection_has_error(data.connection) != 0)
            return;
        xcb_unmap_window(data.connection, data.window);
        xcb_destroy_window(data.connection, data.window);
        xcb_flush(data.connection);
    }

    void registerAtoms()
    {
        // All four requests go out before the first reply is awaited: one round trip.
        xcb_connection_t* c = data.connection;
        auto protocols = xcb_intern_atom(c, 1, 12, "WM_PROTOCOLS");
        auto deleteWindow = xcb_intern_atom(c, 1, 16, "WM_DELETE_WINDOW");
        auto state = xcb_intern_atom(c, 1, 13, "_NET_WM_STATE");
        auto fullscreen = xcb_intern_atom(c, 1, 24, "_NET_WM_STATE_FULLSCREEN");
        wmProtocols = atomOf(internAtomGet(c, protocols));
        wmDeleteWindow = atomOf(internAtomGet(c, deleteWindow));
        netWmState = atomOf(internAtomGet(c, state));
        netWmStateFullscreen = atomOf(internAtomGet(c, fullscreen));
    }

    XcbConn conn;
    XcbData data;
    xcb_atom_t wmProtocols = 0;
    xcb_atom_t wmDeleteWindow = 0;
    xcb_atom_t netWmState = 0;
    xcb_atom_t netWmStateFullscreen = 0;

private:
    static xcb_atom_t atomOf(const XcbPtr<xcb_intern_atom_reply_t>& reply) { return reply ? reply->atom : 0; }
};

std::unique_ptr<XcbWindow> XcbWindow::create(std::shared_ptr<XDisplay> display, const WindowCreateParams& params,
                                             bool fullscreen)
{
    if (!display)
        return nullptr;
    return std::make_unique<XcbWindow>(std::move(display), params, fullscreen);
}

std::unique_ptr<XcbWindow> XcbWindow::createNoWindow(std::shared_ptr<XDisplay> display, const HmdDisplayInfo& hmd)
{
    if (!display)
        return nullptr;
    return std::make_unique<XcbWindow>(std::move(display), hmd);
}

XcbWindow::XcbWindow(std::shared_ptr<XDisplay> display, const WindowCreateParams& params, bool fullscreen)
    : size(params.size)
{
    // Checked before the connection is opened, so that a refused window costs the server nothing.
    if (!xWindowSizeFits(params.size))
        Details::ThrowStream("Veyr: xcb window sizes must fit in uint16_t");
    const glm::ivec2 position = params.position ? *params.position : glm::ivec2(0, 0);

    impl = std::make_unique<XcbWindowImpl>(std::move(display));
    xcb_connection_t* c = impl->data.connection;
    const xcb_screen_t& screen = impl->conn.screen();
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {screen.white_pixel, eventMask};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen.root, static_cast<int16_t>(position.x),
                      static_cast<int16_t>(position.y), static_cast<uint16_t>(params.size.x),
                      static_cast<uint16_t>(params.size.y), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    impl->data.window = window;

    impl->registerAtoms();
    // Atoms are only looked up, never made: on a server where no window manager made them
    // there is nobody to read the property, and writing it would only bring back an error.
    if (impl->wmProtocols != 0 && impl->wmDeleteWindow != 0)
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, impl->wmProtocols, XCB_ATOM_ATOM, 32, 1,
                            &impl->wmDeleteWindow);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof(wmClass),
                        wmClass);
    setTitle(params.title.text());
    xcb_flush(c);

    if (fullscreen)
        enterFullscreen();
}

XcbWindow::XcbWindow(std::shared_ptr<XDisplay> display, const HmdDisplayInfo& hmd)
    : impl(std::make_unique<XcbWindowImpl>(std::move(display))), size(hmd.size)
{
}

XcbWindow::~XcbWindow()
{
    if (thread.joinable()) {
        stopEventThread();
        thread.join();
    }
}

glm::ivec2 XcbWindow::contentSize() const
{
    std::lock_guard<std::mutex> lock(sizeMutex);
    return size;
}

Optional<float> XcbWindow::refreshRate() const
{
    return storedRefreshRate.load();
}

bool XcbWindow::quitRequested() const
{
    // A connection that lost its server stays in error for good: the window went with it.
    return quit.load() || xcb_connection_has_error(impl->data.connection) != 0;
}

void XcbWindow::startEventThread()
{
    if (impl->data.window == 0)
        return;
    run = true;
    thread = makeNamedThread("XcbEventThread", [this] { eventThread(); });
}

void XcbWindow::stopEventThread()
{
    run = false;
    if (impl->data.window == 0)
        return;
    // A stop always asks to quit. The thread also does so when it reads the message below, but
    // a thread busy with another event when the flag drops returns without reading it.
    quit = true;
    // The thread blocks in the wait for an event; this one wakes it. An empty event mask
    // delivers the message to the window's creator, which is this connection.
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = impl->data.window;
    wake.type = impl->wmProtocols;
    wake.data.data32[0] = impl->wmDeleteWindow;
    xcb_send_event(impl->data.connection, 0, impl->data.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&wake));
    xcb_flush(impl->data.connection);
}

void XcbWindow::enterFullscreen()
{
    // Without the atoms no window manager runs that could act on the state (see the
    // constructor).
    if (impl->data.window == 0 || impl->netWmState == 0 || impl->netWmStateFullscreen == 0)
        return;
    xcb_change_property(impl->data.connection, XCB_PROP_MODE_REPLACE, impl->data.window, impl->netWmState,
                        XCB_ATOM_ATOM, 32, 1, &impl->netWmStateFullscreen);
}

void XcbWindow::setTitle(const std::string& title)
{
    if (impl->data.window == 0)
        return;
    xcb_change_property(impl->data.connection, XCB_PROP_MODE_REPLACE, impl->data.window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, static_cast<uint32_t>(title.size()), title.data());
}

XcbData* XcbWindow::xData()
{
    return &impl->data;
}

void XcbWindow::updateSize(int width, int height)
{
    const glm::ivec2 newSize(width, height);
    std::lock_guard<std::mutex> lock(sizeMutex);
    if (newSize == size)
        return;
    size = newSize;
    Log(LogLevel::Debug) << "New size for X window: " << sizeText(newSize);
}

void* XcbWindow::getXlibDisplayAsVoidPtr()
{
    if (thread.joinable())
        Details::ThrowStream("XcbWindow: event thread is already up; calling this function is unsafe");
    return impl->conn.ownDisplay();
}

void XcbWindow::checkForRefreshRateUpdate()
{
    xcb_connection_t* c = impl->data.connection;
    // XCB shuts the whole connection down when asked for an extension the server lacks.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    XcbPtr<xcb_randr_get_screen_resources_reply_t> reply;
    if (randr && randr->present) {
        // A window-less window asks about the screen its connection shows.
        const xcb_window_t window = impl->data.window != 0 ? impl->data.window : impl->conn.screen().root;
        const auto cookie = xcb_randr_get_screen_resources(c, window);
        xcb_generic_error_t* error = nullptr;
        reply.reset(xcb_randr_get_screen_resources_reply(c, cookie, &error));
        if (error) {
            std::free(error);
            Log(LogLevel::Error) << "Veyr: xcb could not get sreen info: " << cookie.sequence;
        }
    }
    if (!reply)
        Details::ThrowStream("XcbWindow: could not get XRandR screen resources info");

    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_modes(reply.get());
    const int modeCount = xcb_randr_get_screen_resources_modes_length(reply.get());
    const char* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_names(reply.get()));
    const size_t namesLength = static_cast<size_t>(xcb_randr_get_screen_resources_names_length(reply.get()));
    size_t nameOffset = 0;
    for (int i = 0; i < modeCount; ++i) {
        const xcb_randr_mode_info_t& mode = modes[i];
        // The names come from the server: a mode never reads past their end.
        const size_t nameLength = std::min<size_t>(mode.name_len, namesLength - nameOffset);
        const std::string name(names + nameOffset, nameLength);
        nameOffset += nameLength;
        if (mode.htotal == 0)
            continue;
        uint16_t vtotal = mode.vtotal;
        if (mode.mode_flags & doubleScanFlag)
            vtotal = static_cast<uint16_t>(vtotal * 2);
        if (mode.mode_flags & interlaceFlag)
            vtotal = static_cast<uint16_t>(vtotal / 2);
        if (vtotal == 0)
            continue;
        const float rate =
            static_cast<float>(mode.dot_clock) / static_cast<float>(uint32_t(mode.htotal) * uint32_t(vtotal));
        storedRefreshRate = rate;
        char rateText[64];
        std::snprintf(rateText, sizeof rateText, "%f", static_cast<double>(rate));
        Log(LogLevel::Debug) << "XcbWindow: current mode, name: " << name << ", size: " << int(mode.width) << "x"
                             << int(mode.height) << ", refresh rate: " << rateText;
        break;
    }
}

void XcbWindow::eventThread()
{
    try {
        xcb_connection_t* c = impl->data.connection;
        xcb_map_window(c, impl->data.window);
        xcb_flush(c);
        while (run) {
            XcbPtr<xcb_generic_event_t> event(xcb_wait_for_event(c));
            if (!event) {
                if (int code = xcb_connection_has_error(c)) {
                    Log(LogLevel::Error) << "Xcb: connection lost: code " << code;
                    quit = true;
                }
                Log(LogLevel::Debug) << "Xcb: exiting event loop";
                return;
            }
            dispatch(*event);
        }
    } catch (...) {
        LogFatalException("xcb update thread");
    }
}

void XcbWindow::dispatch(const xcb_generic_event_t& event)
{
    switch (event.response_type & ~sentEventBit) {
    case XCB_KEY_PRESS:
        if (auto key = mapKey(reinterpret_cast<const xcb_key_press_event_t&>(event).detail, XKeyTable::Xcb))
            handleKeyEvent(*key, KeyEventType::KeyDown);
        break;
    case XCB_KEY_RELEASE:
        if (auto key = mapKey(reinterpret_cast<const xcb_key_release_event_t&>(event).detail, XKeyTable::Xcb)) {
            // Tab and Escape both read 0x09 here; letting either go asks to quit.
            if (*key == 0x09)
                quit = true;
            handleKeyEvent(*key, KeyEventType::KeyUp);
        }
        break;
    case XCB_BUTTON_PRESS:
        if (auto button = buttonFor(reinterpret_cast<const xcb_button_press_event_t&>(event).detail);
            button != MouseButton::None)
            handleMouseButtonDown(button, {});
        break;
    case XCB_BUTTON_RELEASE:
        if (auto button = buttonFor(reinterpret_cast<const xcb_button_release_event_t&>(event).detail);
            button != MouseButton::None)
            handleMouseButtonUp(button, {});
        break;
    case XCB_MOTION_NOTIFY: {
        const auto& motion = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
        handleMouseMove(glm::ivec2(motion.event_x, motion.event_y));
        break;
    }
    case XCB_DESTROY_NOTIFY:
        quit = true;
        break;
    case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        updateSize(configure.width, configure.height);
        break;
    }
    case XCB_CLIENT_MESSAGE:
        // The type is not checked: the window manager's close request and our own wake-up
        // are told apart from other messages by the first word alone.
        if (reinterpret_cast<const xcb_client_message_event_t&>(event).data.data32[0] == impl->wmDeleteWindow) {
            Log(LogLevel::Debug) << "xcb: window close requested from window manager";
            quit = true;
        }
        break;
    default:
        Log(LogLevel::Error) << "Unknown event: " << unsigned(event.response_type);
        break;
    }
}

} // namespace Veyr
