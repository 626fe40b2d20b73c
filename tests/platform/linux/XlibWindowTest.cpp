// ctest-labels: x11
// The Xlib window on a real X server: what the server sees of it, and injected input as it
// arrives in the window's queue.
#include "platform/linux/XlibWindow.h"

#include "common/Localization.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/XPeer.h"
#include "support/XvfbFixture.h"

#include <X11/extensions/Xrandr.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;

namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;
using Events = std::vector<std::string>;

std::string describe(const WindowEvent& event)
{
    const auto at = [](glm::ivec2 p) { return std::to_string(p.x) + "," + std::to_string(p.y); };
    if (auto* e = dynamic_cast<const WindowEventKeyDown*>(&event))
        return "KeyDown " + std::string(1, static_cast<char>(e->key));
    if (auto* e = dynamic_cast<const WindowEventKeyUp*>(&event))
        return "KeyUp " + std::string(1, static_cast<char>(e->key));
    if (auto* e = dynamic_cast<const WindowEventMouseMove*>(&event))
        return "Move " + at(e->position);
    if (auto* e = dynamic_cast<const WindowEventMouseButtonDown*>(&event))
        return "Down " + stringForEnumImpl(e->button) + " " + at(e->position);
    if (auto* e = dynamic_cast<const WindowEventMouseButtonUp*>(&event))
        return "Up " + stringForEnumImpl(e->button) + " " + at(e->position);
    return "other";
}

// The names of this process's threads.
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    if (dir != nullptr)
        closedir(dir);
    return names;
}

bool hasThread(const std::string& name)
{
    const auto names = threadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr unsigned keyA = 38;
constexpr unsigned keyS = 39;
constexpr unsigned keyZ = 52; // the sentinel
constexpr unsigned apostrophe = 48;

HmdDisplayInfo headset() { return HmdDisplayInfo{{"VEYR VR"}, {2560, 1440}}; }

class XlibWindowTest : public XvfbFixture {
protected:
    void SetUp() override
    {
        XvfbFixture::SetUp();
        if (HasFatalFailure())
            return;
        display = connectToX();
        ASSERT_NE(display, nullptr);
        peer = std::make_unique<XPeer>();
        ASSERT_TRUE(peer->ok());
    }

    std::unique_ptr<XlibWindow> makeWindow(WindowCreateParams params = {}, bool fullscreen = false)
    {
        params.title = skipLocalization("Veyr test");
        auto window = XlibWindow::create(display, params, nullptr, 0, fullscreen);
        EXPECT_NE(window, nullptr);
        return window;
    }

    static Window xWindow(XlibWindow& window) { return window.xData().lock()->window; }

    // A window that has its thread running, the pointer (and so the keyboard) inside, and the
    // sentinel key requested.
    std::unique_ptr<XlibWindow> makeRunningWindow()
    {
        auto window = makeWindow();
        window->requestKeyboardInput({'Z'});
        window->startEventThread();
        peer->movePointer(200, 100);
        // Past the map notification, which is logged on the thread's own time.
        eventsUntilSentinel(*window);
        return window;
    }

    // Everything queued up to a tap of the sentinel key, which the server delivers after all
    // that was injected before it.
    Events eventsUntilSentinel(XlibWindow& window)
    {
        peer->tapKey(keyZ);
        Events all;
        const bool arrived = eventually([&] {
            for (auto& e : window.getAndClearEvents())
                all.push_back(describe(*e));
            return all.size() >= 2 && all.back() == "KeyUp Z";
        });
        EXPECT_TRUE(arrived) << ::testing::PrintToString(all);
        if (arrived)
            all.resize(all.size() - 2);
        return all;
    }

    LogCapture log;
    std::shared_ptr<XDisplay> display;
    std::unique_ptr<XPeer> peer;
};

} // namespace

TEST_F(XlibWindowTest, EmptyDisplay)
{
    log.clear();
    EXPECT_EQ(XlibWindow::create(nullptr, WindowCreateParams{}, nullptr, 0, false), nullptr);
    EXPECT_EQ(XlibWindow::create(nullptr, "title", headset(), nullptr, 0), nullptr);
    EXPECT_TRUE(log.messages().empty());
    try {
        XlibWindow::createNoWindow(nullptr, headset());
        ADD_FAILURE() << "no throw";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("null ptr of type ", 0), 0u) << e.what();
    }
}

// Mapped, titled and listening as soon as it is constructed, before any thread runs.
TEST_F(XlibWindowTest, WhatTheServerSeesOfANewWindow)
{
    WindowCreateParams params;
    params.size = {640, 480};
    params.position = glm::ivec2(30, 40);
    auto window = makeWindow(params);
    const Window w = xWindow(*window);

    const XWindowAttributes a = peer->attributes(w);
    EXPECT_EQ(a.map_state, IsViewable);
    EXPECT_EQ(a.all_event_masks, 0x2004F);
    EXPECT_EQ(glm::ivec2(a.x, a.y), glm::ivec2(30, 40));
    EXPECT_EQ(glm::ivec2(a.width, a.height), glm::ivec2(640, 480));
    EXPECT_EQ(peer->name(w), "Veyr test");
    EXPECT_EQ(peer->atoms(w, "WM_PROTOCOLS"), std::vector<Atom>{peer->atom("WM_DELETE_WINDOW")});
    EXPECT_EQ(window->xData().lock()->wmDeleteWindow, peer->atom("WM_DELETE_WINDOW"));
    EXPECT_TRUE(peer->atoms(w, "_NET_WM_STATE").empty());
    EXPECT_EQ(window->contentSize(), glm::ivec2(640, 480));
    EXPECT_TRUE(log.contains(LogLevel::Debug, "New size for X window: (640, 480)"));
    EXPECT_EQ(window->screen, 0);
}

// A window manager that honours full-screen requests interns the state atoms; the window asks
// for the state through them before it is mapped.
TEST_F(XlibWindowTest, FullScreenAndExtendedWindowsAskForTheFullScreenState)
{
    const Atom fullscreen = peer->atom("_NET_WM_STATE_FULLSCREEN");
    peer->atom("_NET_WM_STATE");

    WindowCreateParams params;
    params.position = glm::ivec2(10, 10);
    auto full = makeWindow(params, true);
    EXPECT_EQ(peer->atoms(xWindow(*full), "_NET_WM_STATE"), std::vector<Atom>{fullscreen});

    auto extended = XlibWindow::create(display, "Headset", headset(), nullptr, 0);
    ASSERT_NE(extended, nullptr);
    const Window w = xWindow(*extended);
    EXPECT_EQ(peer->atoms(w, "_NET_WM_STATE"), std::vector<Atom>{fullscreen});
    const XWindowAttributes a = peer->attributes(w);
    EXPECT_EQ(glm::ivec2(a.width, a.height), glm::ivec2(2560, 1440));
    EXPECT_EQ(glm::ivec2(a.x, a.y), glm::ivec2(0, 0));
    EXPECT_EQ(a.map_state, IsViewable);
    EXPECT_EQ(peer->name(w), "Headset");
}

// Writing the state with an unknown atom would be an X error, and Xlib's default handler ends
// the process.
TEST_F(XlibWindowTest, FullScreenOnAServerWithoutTheStateAtomsMakesAnOrdinaryWindow)
{
    auto full = makeWindow({}, true);
    const Window w = xWindow(*full);
    XSync(xlibDisplay(display), False);
    EXPECT_EQ(peer->attributes(w).map_state, IsViewable);
    EXPECT_TRUE(peer->atoms(w, "_NET_WM_STATE").empty());
}

TEST_F(XlibWindowTest, KeysEndToEnd)
{
    auto window = makeRunningWindow();
    window->requestKeyboardInput({'A'});
    log.clear();

    peer->tapKey(keyA);
    peer->tapKey(keyS); // a key with a value, not requested
    peer->tapKey(9);    // Escape: silent
    peer->tapKey(apostrophe);
    EXPECT_EQ(eventsUntilSentinel(*window), (Events{"KeyDown A", "KeyUp A"}));
    EXPECT_EQ(log.messages(), (Lines{{LogLevel::Warning, "unknown key 48"}, {LogLevel::Warning, "unknown key 48"}}));
}

TEST_F(XlibWindowTest, MouseEndToEnd)
{
    // The pointer is inside before the window exists, so no motion precedes the first click.
    peer->movePointer(100, 50);
    auto window = makeWindow();
    window->requestKeyboardInput({'Z'});
    window->requestMouseInput();
    window->startEventThread();

    peer->clickButton(1);
    EXPECT_EQ(eventsUntilSentinel(*window), (Events{"Down MouseButton::Left -1,-1", "Up MouseButton::Left -1,-1"}));

    peer->movePointer(120, 70);
    peer->clickButton(2);
    peer->clickButton(3);
    peer->clickButton(4);
    peer->clickButton(5);
    EXPECT_EQ(eventsUntilSentinel(*window),
              (Events{"Move 120,70", "Down MouseButton::Middle 120,70", "Up MouseButton::Middle 120,70",
                      "Down MouseButton::Right 120,70", "Up MouseButton::Right 120,70"}));
}

TEST_F(XlibWindowTest, ResizesReachContentSize)
{
    auto window = makeRunningWindow();
    const Window w = xWindow(*window);
    log.clear();

    peer->move(w, 5, 5); // a ConfigureNotify that keeps the size
    eventsUntilSentinel(*window);
    EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(window->contentSize(), glm::ivec2(1280, 800));

    peer->resize(w, 300, 200);
    eventsUntilSentinel(*window);
    EXPECT_EQ(log.messages(), (Lines{{LogLevel::Debug, "New size for X window: (300, 200)"}}));
    EXPECT_EQ(window->contentSize(), glm::ivec2(300, 200));
}

TEST_F(XlibWindowTest, CloseRequestSetsQuitAndLeavesTheWindowMapped)
{
    auto window = makeRunningWindow();
    const Window w = xWindow(*window);
    log.clear();

    peer->sendClientMessage(w, static_cast<long>(peer->atom("WM_TAKE_FOCUS")));
    eventsUntilSentinel(*window);
    EXPECT_EQ(log.messages(), (Lines{{LogLevel::Debug, "Unknown event: 33"}}));
    EXPECT_FALSE(window->quitRequested());

    log.clear();
    peer->sendClientMessage(w, static_cast<long>(peer->atom("WM_DELETE_WINDOW")));
    eventsUntilSentinel(*window);
    EXPECT_EQ(log.messages(), (Lines{{LogLevel::Debug, "Window close requested"}}));
    EXPECT_TRUE(window->quitRequested());
    EXPECT_EQ(peer->attributes(w).map_state, IsViewable);
}

// Xvfb's modes carry no timing, so the check keeps its preset.
TEST_F(XlibWindowTest, RefreshRate)
{
    auto window = makeWindow();
    ASSERT_TRUE(window->refreshRate());
    EXPECT_EQ(*window->refreshRate(), 0.0f);
    window->checkForRefreshRateUpdate();
    ASSERT_TRUE(window->refreshRate());
    EXPECT_EQ(*window->refreshRate(), 16.666f);
}

TEST_F(XlibWindowTest, EventThreadIsNamedAndEndsOnStopAndDestruction)
{
    auto window = makeRunningWindow();
    EXPECT_TRUE(eventually([] { return hasThread("XlibEventThread"); }));
    window->stopEventThread();
    // Not joined by the stop: it ends by itself after its idle wait.
    EXPECT_TRUE(eventually([] { return !hasThread("XlibEventThread"); }));

    auto second = makeRunningWindow();
    EXPECT_TRUE(eventually([] { return hasThread("XlibEventThread"); }));
    // The destructor joins the thread: one it left running would use the freed window, which the
    // sanitizers report. The kernel wakes the join as the thread lets go of its memory and drops
    // its task from /proc/self/task only after that (under qemu, once the emulator has ended
    // its own thread as well): gone soon after the join, not at its return.
    second.reset();
    EXPECT_TRUE(eventually([] { return !hasThread("XlibEventThread"); })) << "the destructor ends the thread";
}

TEST_F(XlibWindowTest, StartingTheThreadTwiceThrows)
{
    auto window = makeRunningWindow();
    EXPECT_THROW(window->startEventThread(), std::runtime_error);
}

// The window-less window has no X window to ask about: size and rate stay as they are.
TEST_F(XlibWindowTest, WindowLess)
{
    auto window = XlibWindow::createNoWindow(display, headset());
    ASSERT_NE(window, nullptr);
    const auto before = peer->topLevelWindows();
    EXPECT_EQ(window->contentSize(), glm::ivec2(2560, 1440));
    EXPECT_EQ(window->screen, XlibWindow::noScreen);
    {
        auto data = window->xData().lock();
        EXPECT_EQ(data->window, 0u);
        EXPECT_EQ(data->wmDeleteWindow, 0u);
        EXPECT_EQ(data->display.get(), display);
    }
    log.clear();
    window->updateSize(nullptr);
    window->checkForRefreshRateUpdate();
    EXPECT_EQ(window->contentSize(), glm::ivec2(2560, 1440));
    EXPECT_EQ(*window->refreshRate(), 0.0f);
    EXPECT_FALSE(window->quitRequested());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(peer->topLevelWindows(), before);
}

// Windows hold the display: it closes with the last of them, not with the caller's copy.
TEST_F(XlibWindowTest, TheDisplayOutlivesItsWindows)
{
    auto window = makeRunningWindow();
    const std::string closed = "Closed X display: ";
    display.reset();
    EXPECT_EQ(window->quitRequested(), false);
    window->requestKeyboardInput({'A'});
    peer->tapKey(keyA);
    EXPECT_EQ(eventsUntilSentinel(*window), (Events{"KeyDown A", "KeyUp A"}));
    window.reset();
    const auto lines = log.messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.second.rfind(closed, 0) == 0; }),
              1);
}

// A mode with a real timing, added the way a display configuration tool adds one, is the one
// the rate comes from; scan doubling and interlacing change the lines per frame.
TEST_F(XlibWindowTest, RefreshRateFromTheFirstModeWithATiming)
{
    struct Case {
        const char* name;
        unsigned long dotClock;
        unsigned hTotal, vTotal;
        unsigned long flags;
        float expected;
    };
    const Case cases[] = {
        {"plain", 148500000, 2200, 1125, 0, 148500000.0f / (2200.0f * 1125.0f)},
        {"doubled", 25175000, 800, 262, RR_DoubleScan, 25175000.0f / (800.0f * 524.0f)},
        {"interlaced", 74250000, 2200, 1125, RR_Interlace, 74250000.0f / (2200.0f * 562.0f)},
        {"both", 74250000, 2200, 1125, RR_DoubleScan | RR_Interlace, 74250000.0f / (2200.0f * 1125.0f)},
    };
    auto window = makeWindow();
    Display* p = peer->display();
    const Window root = DefaultRootWindow(p);
    XRRScreenResources* resources = XRRGetScreenResources(p, root);
    ASSERT_NE(resources, nullptr);
    ASSERT_GE(resources->noutput, 1);
    XRROutputInfo* output = XRRGetOutputInfo(p, resources, resources->outputs[0]);
    ASSERT_NE(output, nullptr);
    const std::string outputName = output->name;
    XRRFreeOutputInfo(output);
    XRRFreeScreenResources(resources);

    const auto addMode = [&](std::string name, unsigned long dotClock, unsigned hTotal, unsigned vTotal,
                             unsigned long flags) {
        XRRModeInfo info{};
        info.width = 640;
        info.height = 480;
        info.dotClock = dotClock;
        info.hTotal = hTotal;
        info.vTotal = vTotal;
        info.modeFlags = flags;
        info.name = name.data();
        info.nameLength = static_cast<unsigned>(name.size());
        const RRMode mode = XRRCreateMode(p, root, &info);
        XSync(p, False);
        return mode;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Interlacing one line leaves none: that mode is passed over for the next.
        const RRMode empty = addMode("empty", 1000, 10, 1, RR_Interlace);
        const RRMode mode = addMode(c.name, c.dotClock, c.hTotal, c.vTotal, c.flags);
        ASSERT_NE(mode, 0u);
        log.clear();
        window->checkForRefreshRateUpdate();
        EXPECT_EQ(*window->refreshRate(), c.expected);
        char rate[64];
        std::snprintf(rate, sizeof rate, "%f", static_cast<double>(c.expected));
        EXPECT_EQ(log.messages(), (Lines{{LogLevel::Debug, "XlibWindow: current output: " + outputName +
                                                               ", current mode, name: " + c.name +
                                                               ", size: 640x480, refresh rate: " + rate}}));
        XRRDestroyMode(p, mode);
        XRRDestroyMode(p, empty);
        XSync(p, False);
    }
}
