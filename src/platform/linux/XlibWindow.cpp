// The Xlib window: creation, its event thread and the RandR refresh-rate query.
#include "platform/linux/XlibWindow.h"

#include "common/Errors.h"
#include "common/Localization.h"
#include "common/Log.h"
#include "common/NamedThread.h"
#include "common/ThrowStream.h"
#include "platform/linux/XKeyMap.h"
#include "platform/linux/XWindowSize.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstdio>

namespace Veyr {

namespace {

// Keys, buttons, pointer motion and size changes (with the map and reparent events that come
// along with the last).
constexpr long inputMask =
    KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
static_assert(inputMask == 0x2004F);

// Without events the thread gives up the lock this long, so that the owner can use the display.
constexpr auto idleWait = std::chrono::milliseconds(25);

// Until RandR offers a mode to compute the rate from.
constexpr float presetRefreshRate = 16.666f;

std::string sizeText(glm::ivec2 v) { return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ")"; }

Optional<MouseButton> buttonFor(unsigned button)
{
    switch (button) {
    case Button1:
        return MouseButton::Left;
    case Button2:
        return MouseButton::Middle;
    case Button3:
        return MouseButton::Right;
    default:
        return {}; // the wheel (4, 5) and extra buttons
    }
}

struct FreeScreenResources {
    void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct FreeOutputInfo {
    void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};

} // namespace

// The window's Xlib state behind its mutex. Destroys nothing: the window and its colormap go
// with the display connection.
class XlibWindowImpl {
public:
    XlibWindowImpl(NotNull<std::shared_ptr<XDisplay>> display, Visual* /*visual*/, Window window)
        : data(XlibData{std::move(display), window, 0})
    {
        auto locked = data.lock();
        Display* d = xlibDisplay(locked->display.get());
        locked->wmDeleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(d, window, &locked->wmDeleteWindow, 1);
        XSelectInput(d, window, inputMask);
        XMapWindow(d, window);
        XFlush(d);
    }

    explicit XlibWindowImpl(std::shared_ptr<XDisplay> display) : data(XlibData{std::move(display)}) {}

    Exclusive<XlibData, std::mutex> data;
};

std::unique_ptr<XlibWindow> XlibWindow::create(std::shared_ptr<XDisplay> display, const WindowCreateParams& params,
                                               Visual* visual, int depth, bool fullscreen)
{
    if (!display)
        return {};
    // Before any X call: the server would refuse a side of 0 only at the next round trip, and
    // take a negative one, cut to 16 bits, for a window tens of thousands of pixels wide.
    if (!xWindowSizeFitsOrLog("XlibWindow", params.size))
        return {};
    Display* d = xlibDisplay(display);
    const int screen = XDefaultScreen(d);
    const Window root = XRootWindow(d, screen);

    XSetWindowAttributes attributes{};
    if (visual != nullptr)
        attributes.colormap = XCreateColormap(d, root, visual, AllocNone);
    const glm::ivec2 position = params.position ? *params.position : glm::ivec2(0, 0);
    // With no visual the colormap stays 0, CopyFromParent, like the depth and the visual.
    const Window window = XCreateWindow(d, root, position.x, position.y, static_cast<unsigned>(params.size.x),
                                        static_cast<unsigned>(params.size.y), 0,
                                        visual != nullptr ? depth : CopyFromParent, InputOutput, visual, CWColormap,
                                        &attributes);
    XStoreName(d, window, params.title.text().c_str());

    if (fullscreen) {
        // Only a window manager that knows these atoms can honour the request, and a server
        // on which nobody interned them has no such manager. Writing the property with a
        // missing atom would be an X error, which Xlib's default handler answers by ending the
        // process, so the window then stays an ordinary one.
        const Atom state = XInternAtom(d, "_NET_WM_STATE", True);
        const Atom full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", True);
        if (state != 0 && full != 0)
            XChangeProperty(d, window, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&full),
                            1);
    }
    return std::make_unique<XlibWindow>(std::move(display), visual, window, screen);
}

std::unique_ptr<XlibWindow> XlibWindow::create(std::shared_ptr<XDisplay> display, const std::string& title,
                                               const HmdDisplayInfo& hmd, Visual* visual, int depth)
{
    WindowCreateParams params;
    params.title = skipLocalization(title);
    params.size = hmd.size;
    return create(std::move(display), params, visual, depth, true);
}

std::unique_ptr<XlibWindow> XlibWindow::createNoWindow(std::shared_ptr<XDisplay> display, const HmdDisplayInfo& hmd)
{
    return std::make_unique<XlibWindow>(NotNull<std::shared_ptr<XDisplay>>(std::move(display)), hmd);
}

XlibWindow::XlibWindow(NotNull<std::shared_ptr<XDisplay>> display, Visual* visual, Window window, int screenNumber)
    : screen(screenNumber), display_(display.get().get()),
      impl(std::make_unique<XlibWindowImpl>(std::move(display), visual, window))
{
    updateSize(nullptr);
}

XlibWindow::XlibWindow(NotNull<std::shared_ptr<XDisplay>> display, const HmdDisplayInfo& hmd)
    : screen(noScreen), display_(display.get().get()),
      impl(std::make_unique<XlibWindowImpl>(std::move(display).release())), size_(hmd.size)
{
}

XlibWindow::~XlibWindow()
{
    run_ = false;
    if (thread_.joinable())
        thread_.join();
}

void XlibWindow::startEventThread()
{
    if (thread_.joinable())
        Details::ThrowStream("XlibWindow: event thread already started");
    run_ = true;
    thread_ = makeNamedThread("XlibEventThread", &XlibWindow::eventThread, this);
}

void XlibWindow::stopEventThread() { run_ = false; }

Exclusive<XlibData, std::mutex>& XlibWindow::xData() { return impl->data; }

void XlibWindow::updateSize(XlibData* locked)
{
    if (locked != nullptr) {
        updateSizeLocked(*locked);
        return;
    }
    auto data = impl->data.lock();
    updateSizeLocked(*data);
}

void XlibWindow::updateSizeLocked(XlibData& data)
{
    // A window-less window has nothing to ask the server about: its size stays the headset's.
    if (data.window == 0)
        return;
    XWindowAttributes attributes{};
    // Fails once the window is gone (another client destroyed it): the size stays the last one.
    if (XGetWindowAttributes(xlibDisplay(data.display.get()), data.window, &attributes) == 0)
        return;
    const glm::ivec2 size(attributes.width, attributes.height);
    std::lock_guard<std::mutex> lock(sizeMutex_);
    if (size == size_)
        return;
    size_ = size;
    Log(LogLevel::Debug) << "New size for X window: " << sizeText(size);
}

glm::ivec2 XlibWindow::contentSize() const
{
    std::lock_guard<std::mutex> lock(sizeMutex_);
    return size_;
}

Optional<float> XlibWindow::refreshRate() const { return refreshRate_.load(); }

void XlibWindow::checkForRefreshRateUpdate()
{
    auto data = impl->data.lock();
    // A window-less window serves a headset driven past the X server, whose rate RandR does not
    // know; the stored rate stays as it is (0 unless a check on a window set it).
    if (data->window == 0)
        return;
    refreshRate_ = presetRefreshRate;
    Display* d = xlibDisplay(data->display.get());

    std::unique_ptr<XRRScreenResources, FreeScreenResources> resources(XRRGetScreenResources(d, data->window));
    if (!resources)
        Details::ThrowStream("XlibWindow: could not get XRandR screen resources info");
    if (resources->noutput < 1)
        Details::ThrowStream("XlibWindow: could not get XRandR outputs");
    std::unique_ptr<XRROutputInfo, FreeOutputInfo> output(XRRGetOutputInfo(d, resources.get(), resources->outputs[0]));
    if (!output)
        Details::ThrowStream("XlibWindow: could not get XRandR output info");

    // Every mode of the screen counts, in RandR's order; the first one with a usable timing wins.
    for (int i = 0; i < resources->nmode; ++i) {
        const XRRModeInfo& mode = resources->modes[i];
        if (mode.hTotal == 0)
            continue;
        unsigned vTotal = mode.vTotal;
        if ((mode.modeFlags & RR_DoubleScan) != 0)
            vTotal *= 2;
        if ((mode.modeFlags & RR_Interlace) != 0)
            vTotal /= 2;
        if (vTotal == 0)
            continue;
        const float rate = static_cast<float>(mode.dotClock) / static_cast<float>(mode.hTotal * vTotal);
        refreshRate_ = rate;
        char rateText[64];
        std::snprintf(rateText, sizeof rateText, "%f", static_cast<double>(rate));
        Log(LogLevel::Debug) << "XlibWindow: current output: " << output->name << ", current mode, name: " << mode.name
                             << ", size: " << mode.width << "x" << mode.height << ", refresh rate: " << rateText;
        break;
    }
}

bool XlibWindow::quitRequested() const { return quit_ || xDisplayLost(display_); }

bool XlibWindow::destroyed(const XlibData& locked)
{
    if (destroyed_)
        return true;
    if (locked.window == 0 || xDisplayLost(locked.display.get()))
        return false;
    // Xlib reads what the connection holds into its queue and shows each queued event to the
    // predicate; one that never matches leaves them all there.
    struct Look {
        Window window;
        bool found;
    } look{locked.window, false};
    XEvent unused{};
    XCheckIfEvent(
        xlibDisplay(locked.display.get()), &unused,
        [](Display*, XEvent* event, XPointer arg) -> Bool {
            auto* look = reinterpret_cast<Look*>(arg);
            if (event->type == DestroyNotify && event->xdestroywindow.window == look->window)
                look->found = true;
            return False;
        },
        reinterpret_cast<XPointer>(&look));
    if (look.found) {
        destroyed_ = true;
        quit_ = true;
    }
    return destroyed_;
}

void XlibWindow::eventThread()
{
    try {
        auto data = impl->data.lock();
        Display* d = xlibDisplay(data->display.get());
        while (run_) {
            // A display whose server went away takes no more calls; the window is gone with it.
            if (xDisplayLost(data->display.get())) {
                quit_ = true;
                return;
            }
            if (XPending(d) > 0) {
                XEvent event{};
                XNextEvent(d, &event);
                dispatch(*data, event);
            } else {
                idle_.wait_until(data.uniqueLock(), std::chrono::system_clock::now() + idleWait);
            }
        }
    } catch (...) {
        LogFatalException("Xlib update thread");
    }
}

void XlibWindow::dispatch(XlibData& data, const XEvent& event)
{
    switch (event.type) {
    case KeyPress:
    case KeyRelease:
        if (const auto key = mapKey(event.xkey.keycode, XKeyTable::Xlib))
            handleKeyEvent(*key, event.type == KeyPress ? KeyEventType::KeyDown : KeyEventType::KeyUp);
        return;
    case ButtonPress:
    case ButtonRelease:
        // No position: the window base fills in the last one motion brought.
        if (const auto button = buttonFor(event.xbutton.button)) {
            if (event.type == ButtonPress)
                handleMouseButtonDown(*button, {});
            else
                handleMouseButtonUp(*button, {});
        }
        return;
    case MotionNotify:
        handleMouseMove({event.xmotion.x, event.xmotion.y});
        return;
    case ConfigureNotify:
        updateSize(&data);
        return;
    case DestroyNotify:
        // Another client destroyed the window: nothing is left to show frames in.
        if (event.xdestroywindow.window == data.window) {
            Log(LogLevel::Debug) << "Window destroyed";
            destroyed_ = true;
            quit_ = true;
            return;
        }
        break;
    case ClientMessage:
        if (static_cast<Atom>(event.xclient.data.l[0]) == data.wmDeleteWindow) {
            // The owner decides whether the window goes; it stays mapped meanwhile.
            Log(LogLevel::Debug) << "Window close requested";
            quit_ = true;
            return;
        }
        break;
    default:
        break;
    }
    Log(LogLevel::Debug) << "Unknown event: " << event.type;
}

} // namespace Veyr
