// ctest-labels: x11
#include "platform/linux/XDisplay.h"
#include "platform/linux/XcbWindow.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"

#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/XcbPeer.h"
#include "support/XvfbFixture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <dirent.h>
#include <fstream>

using namespace Veyr;
using namespace VeyrTest;

namespace {

constexpr unsigned escapeKey = 9;
constexpr unsigned tabKey = 23;
constexpr unsigned aKey = 38;

WindowCreateParams params(glm::ivec2 size = {320, 240}, std::string title = "Veyr test window")
{
    WindowCreateParams p;
    p.title = skipLocalization(std::move(title));
    p.size = size;
    return p;
}

// Events as short texts, so that a whole sequence compares at once.
std::vector<std::string> describe(std::vector<WindowEventPtr> events)
{
    std::vector<std::string> out;
    for (const auto& e : events) {
        const WindowEvent* event = e.get().get();
        if (auto* down = dynamic_cast<const WindowEventKeyDown*>(event))
            out.push_back("down " + std::to_string(down->key));
        else if (auto* up = dynamic_cast<const WindowEventKeyUp*>(event))
            out.push_back("up " + std::to_string(up->key));
        else if (auto* move = dynamic_cast<const WindowEventMouseMove*>(event))
            out.push_back("move " + std::to_string(move->position.x) + "," + std::to_string(move->position.y));
        else if (auto* press = dynamic_cast<const WindowEventMouseButtonDown*>(event))
            out.push_back("press " + std::to_string(int(press->button)) + " at " + std::to_string(press->position.x) +
                          "," + std::to_string(press->position.y));
        else if (auto* release = dynamic_cast<const WindowEventMouseButtonUp*>(event))
            out.push_back("release " + std::to_string(int(release->button)));
        else
            out.push_back("other");
    }
    return out;
}

// Collects events until there are at least `count` of them (or the wait gives up).
std::vector<std::string> collect(XcbWindow& window, size_t count)
{
    std::vector<std::string> all;
    eventually([&] {
        for (auto& text : describe(window.getAndClearEvents()))
            all.push_back(std::move(text));
        return all.size() >= count;
    });
    return all;
}

// How many threads of this process carry the name.
int threadsNamed(const std::string& name)
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name)
            ++count;
    }
    closedir(tasks);
    return count;
}

class XcbWindowTest : public XvfbFixture {
protected:
    // The server listens on its socket file alone (no abstract socket), which a test can move
    // out of the way to keep new connections from reaching it.
    XcbWindowTest() : XvfbFixture({"-nolisten", "local"}) {}

    void SetUp() override
    {
        XvfbFixture::SetUp();
        ASSERT_TRUE(peer.ok());
        // The window looks its atoms up without making them; a window manager would have made
        // them known to the server long before.
        for (const char* name : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"})
            peer.atom(name);
        display = connectToX();
        ASSERT_TRUE(display);
    }

    // A running window at the origin with the pointer over it, whose mapping and the pointer's
    // arrival have been handled, so that the thread waits and only what the test injects next
    // reaches the log and the queue.
    std::unique_ptr<XcbWindow> runningWindow(const std::vector<uint8_t>& keys = {})
    {
        auto window = XcbWindow::create(display, params(), false);
        window->requestKeyboardInput(keys);
        window->requestMouseInput();
        window->startEventThread();
        EXPECT_TRUE(peer.waitViewable(window->xData()->window));
        EXPECT_TRUE(eventually([&] { return log.contains(LogLevel::Error, "Unknown event: 19"); }));
        peer.moveTo(10, 10);
        EXPECT_EQ(collect(*window, 1), std::vector<std::string>{"move 10,10"});
        log.clear();
        return window;
    }

    XcbPeer peer;
    std::shared_ptr<XDisplay> display;
    LogCapture log;
};

TEST_F(XcbWindowTest, EmptyDisplayGivesNoWindow)
{
    EXPECT_EQ(XcbWindow::create(nullptr, params(), false), nullptr);
    EXPECT_EQ(XcbWindow::createNoWindow(nullptr, HmdDisplayInfo{}), nullptr);
}

TEST_F(XcbWindowTest, SizesMustFitSixteenBitsAndAreCheckedBeforeAnyRequest)
{
    struct Case {
        glm::ivec2 size;
        bool fits;
    };
    const Case cases[] = {{{65535, 65535}, true}, {{65536, 100}, false}, {{100, 65536}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.x) + "x" + std::to_string(c.size.y));
        const int before = peer.childrenOfRoot();
        if (c.fits) {
            auto window = XcbWindow::create(display, params(c.size), false);
            EXPECT_EQ(peer.size(window->xData()->window), c.size);
            EXPECT_EQ(peer.childrenOfRoot(), before + 1);
        } else {
            EXPECT_EQ(thrownText([&] { XcbWindow::create(display, params(c.size), false); }),
                      "Veyr: xcb window sizes must fit in uint16_t");
            EXPECT_EQ(peer.childrenOfRoot(), before);
        }
    }
}

TEST_F(XcbWindowTest, FailureToOpenItsOwnConnectionThrows)
{
    // The given display is open, but no new connection reaches the server that DISPLAY names:
    // its socket is moved aside. (DISPLAY itself stays: the log's threads may read it.)
    const std::string socket = "/tmp/.X11-unix/X" + server().display().substr(1);
    const std::string aside = socket + "-aside";
    ASSERT_EQ(::rename(socket.c_str(), aside.c_str()), 0) << socket;
    const std::string windowed = thrownText([&] { XcbWindow::create(display, params(), false); });
    const std::string windowless = thrownText([&] { XcbWindow::createNoWindow(display, HmdDisplayInfo{}); });
    ASSERT_EQ(::rename(aside.c_str(), socket.c_str()), 0) << socket;
    EXPECT_EQ(windowed, "Veyr: cannot establish xcb connection: no display could be opened");
    EXPECT_EQ(windowless, windowed);
}

TEST_F(XcbWindowTest, WindowCarriesItsPropertiesAndIsMappedOnlyByTheEventThread)
{
    auto window = XcbWindow::create(display, params({300, 200}, "Héllo window"), false);
    const xcb_window_t id = window->xData()->window;
    ASSERT_NE(id, 0u);
    XcbPeer::roundTrip(window->xData()->connection);

    EXPECT_EQ(peer.property(id, XCB_ATOM_WM_CLASS), std::string("VEYR\0VEYR\0", 10));
    EXPECT_EQ(peer.property(id, XCB_ATOM_WM_NAME), "Héllo window");
    const xcb_atom_t deleteWindow = peer.atom("WM_DELETE_WINDOW");
    EXPECT_EQ(peer.property(id, peer.atom("WM_PROTOCOLS")),
              std::string(reinterpret_cast<const char*>(&deleteWindow), 4));
    EXPECT_EQ(peer.size(id), glm::ivec2(300, 200));
    EXPECT_EQ(window->contentSize(), glm::ivec2(300, 200));
    EXPECT_EQ(peer.eventMask(id) & 0x2004Fu, 0x2004Fu);

    // Nothing maps it before the thread runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.mapState(id), XCB_MAP_STATE_UNMAPPED);

    window->startEventThread();
    EXPECT_TRUE(peer.waitViewable(id));
    // The mapping's own notification is no input: it is reported with its raw type.
    EXPECT_TRUE(eventually([&] { return log.contains(LogLevel::Error, "Unknown event: 19"); }));
    EXPECT_EQ(threadsNamed("XcbEventThread"), 1);
}

TEST_F(XcbWindowTest, FullScreenWindowAsksForTheFullScreenState)
{
    const xcb_atom_t fullscreen = peer.atom("_NET_WM_STATE_FULLSCREEN");
    const xcb_atom_t state = peer.atom("_NET_WM_STATE");
    auto window = XcbWindow::create(display, params(), true);
    XcbPeer::roundTrip(window->xData()->connection);
    EXPECT_EQ(peer.property(window->xData()->window, state),
              std::string(reinterpret_cast<const char*>(&fullscreen), 4));
}

TEST_F(XcbWindowTest, ReleasingTabOrEscapeRequestsQuitAndQueuesTab)
{
    for (unsigned keycode : {escapeKey, tabKey}) {
        SCOPED_TRACE(keycode);
        auto window = runningWindow({0x09});
        peer.key(keycode, true);
        EXPECT_EQ(collect(*window, 1), std::vector<std::string>{"down 9"});
        EXPECT_FALSE(window->quitRequested());
        peer.key(keycode, false);
        EXPECT_EQ(collect(*window, 1), std::vector<std::string>{"up 9"});
        EXPECT_TRUE(window->quitRequested());
        EXPECT_TRUE(log.messages().empty());
    }
}

TEST_F(XcbWindowTest, KeysAndButtonsReachTheQueue)
{
    auto window = runningWindow({'A'});
    peer.button(1, true); // buttons carry the last motion position
    peer.tap(tabKey); // not requested: only the quit flag notices it
    peer.tap(aKey);
    peer.button(4, true); // the wheel is no button
    peer.button(4, false);
    peer.button(3, true);
    peer.button(1, false);
    peer.moveTo(20, 30);
    EXPECT_EQ(collect(*window, 6), (std::vector<std::string>{"press 1 at 10,10", "down 65", "up 65",
                                                             "press 2 at 10,10", "release 1", "move 20,30"}));
    EXPECT_TRUE(window->quitRequested());
}

TEST_F(XcbWindowTest, ResizeChangesTheContentSizeOnce)
{
    auto window = runningWindow();
    const xcb_window_t id = window->xData()->window;
    peer.resize(id, 400, 300);
    EXPECT_TRUE(eventually([&] { return window->contentSize() == glm::ivec2(400, 300); }));
    // The same size again notifies the window but changes nothing.
    peer.resize(id, 400, 300);
    peer.resize(id, 401, 300);
    EXPECT_TRUE(eventually([&] { return window->contentSize() == glm::ivec2(401, 300); }));
    EXPECT_EQ(log.messages(), (std::vector<std::pair<LogLevel, std::string>>{
                                  {LogLevel::Debug, "New size for X window: (400, 300)"},
                                  {LogLevel::Debug, "New size for X window: (401, 300)"}}));
}

TEST_F(XcbWindowTest, ForeignClientMessageChangesNothing)
{
    auto window = runningWindow();
    const xcb_window_t id = window->xData()->window;
    peer.sendClientMessage(id, peer.atom("WM_PROTOCOLS"), peer.atom("WM_TAKE_FOCUS"));
    // A resize behind it shows when the thread has handled the message.
    peer.resize(id, 330, 240);
    EXPECT_TRUE(eventually([&] { return window->contentSize() == glm::ivec2(330, 240); }));
    EXPECT_FALSE(window->quitRequested());
    EXPECT_EQ(log.messages(), (std::vector<std::pair<LogLevel, std::string>>{
                                  {LogLevel::Debug, "New size for X window: (330, 240)"}}));
}

TEST_F(XcbWindowTest, CloseRequestOrDestructionByAnotherClientRequestsQuit)
{
    {
        auto window = runningWindow();
        peer.sendClientMessage(window->xData()->window, peer.atom("WM_PROTOCOLS"), peer.atom("WM_DELETE_WINDOW"));
        EXPECT_TRUE(eventually([&] { return window->quitRequested(); }));
        EXPECT_TRUE(log.contains(LogLevel::Debug, "xcb: window close requested from window manager"));
        EXPECT_EQ(peer.mapState(window->xData()->window), XCB_MAP_STATE_VIEWABLE);
    }
    {
        auto window = runningWindow();
        peer.destroy(window->xData()->window);
        EXPECT_TRUE(eventually([&] { return window->quitRequested(); }));
    }
}

TEST_F(XcbWindowTest, StopEndsTheThreadByItself)
{
    auto window = runningWindow();
    ASSERT_EQ(threadsNamed("XcbEventThread"), 1);
    window->stopEventThread();
    EXPECT_TRUE(eventually([] { return threadsNamed("XcbEventThread") == 0; }));
    EXPECT_TRUE(window->quitRequested());
    EXPECT_EQ(log.count("xcb: window close requested from window manager"), 1u);
}

TEST_F(XcbWindowTest, XlibDisplayIsHandedOutOnlyBeforeTheThreadStarts)
{
    auto window = XcbWindow::create(display, params(), false);
    auto* own = static_cast<Display*>(window->getXlibDisplayAsVoidPtr());
    ASSERT_NE(own, nullptr);
    // The display under the window's own connection, not the one it was given.
    EXPECT_NE(own, xlibDisplay(display));
    EXPECT_EQ(XGetXCBConnection(own), window->xData()->connection);

    window->startEventThread();
    EXPECT_EQ(thrownText([&] { window->getXlibDisplayAsVoidPtr(); }),
              "XcbWindow: event thread is already up; calling this function is unsafe");
}

TEST_F(XcbWindowTest, RefreshRateStaysZeroWhenNoModeQualifies)
{
    // Xvfb's modes have no totals, so no rate can be computed from them.
    auto window = XcbWindow::create(display, params(), false);
    ASSERT_TRUE(window->refreshRate());
    EXPECT_EQ(*window->refreshRate(), 0.0f);
    window->checkForRefreshRateUpdate();
    ASSERT_TRUE(window->refreshRate());
    EXPECT_EQ(*window->refreshRate(), 0.0f);
}

TEST_F(XcbWindowTest, WindowlessWindowHasTheHeadsetSizeAndNoWindow)
{
    HmdDisplayInfo hmd;
    hmd.size = {2560, 1440};
    const int before = peer.childrenOfRoot();
    auto window = XcbWindow::createNoWindow(display, hmd);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->contentSize(), glm::ivec2(2560, 1440));
    EXPECT_EQ(window->xData()->window, 0u);
    EXPECT_NE(window->xData()->connection, nullptr);
    // What a window-less window does with the window operations: nothing that reaches a window.
    window->setTitle("ignored");
    window->enterFullscreen();
    window->checkForRefreshRateUpdate();
    window->startEventThread();
    window->stopEventThread();
    EXPECT_EQ(threadsNamed("XcbEventThread"), 0);
    EXPECT_EQ(peer.childrenOfRoot(), before);
    EXPECT_EQ(*window->refreshRate(), 0.0f);
    EXPECT_FALSE(window->quitRequested());
}

} // namespace

namespace {

// A server of its own on which no client ever made the window-manager atoms.
class XcbWindowBareServerTest : public XvfbFixture {};

TEST_F(XcbWindowBareServerTest, WithoutTheAtomsNoErrorComesBackAndStopStillEndsTheThread)
{
    LogCapture log;
    auto window = XcbWindow::create(connectToX(), params(), true);
    ASSERT_TRUE(window);
    window->startEventThread();
    XcbPeer peer;
    ASSERT_TRUE(peer.waitViewable(window->xData()->window));
    EXPECT_TRUE(eventually([&] { return log.contains(LogLevel::Error, "Unknown event: 19"); }));
    window->stopEventThread();
    EXPECT_TRUE(eventually([] { return threadsNamed("XcbEventThread") == 0; }));
    EXPECT_TRUE(window->quitRequested());
    // An error packet would have been logged as an unknown event of type 0.
    EXPECT_FALSE(log.contains(LogLevel::Error, "Unknown event: 0"));
}

} // namespace
