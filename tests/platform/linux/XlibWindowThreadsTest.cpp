// ctest-labels: x11 threads
// The Xlib window's event thread racing its owner: input and resizes pour in while the owner
// drains the queue, reads the size, measures the refresh rate and locks the Xlib data.
#include "platform/linux/XlibWindow.h"

#include "common/Localization.h"
#include "render/WindowCreateParams.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/XPeer.h"
#include "support/XvfbFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;

namespace {

class XlibWindowThreadsTest : public XvfbFixture {};

// The child: an application that calls exit() while its window is open and the window's event
// thread still polls the display.
VEYR_CHILD_MAIN(exitWithAWindowOpen)
{
    // Registered before the library's first connection, so it runs after what the library
    // registered for the exit, and the event thread polls the display a few more times.
    std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    auto display = connectToX();
    if (!display) {
        answerParent("no display");
        return;
    }
    WindowCreateParams params;
    params.title = skipLocalization("exit");
    params.size = {64, 48};
    // A local: exit() destroys none, so the window and its thread stay to the end.
    auto window = XlibWindow::create(display, params, nullptr, 0, false);
    if (!window) {
        answerParent("no window");
        return;
    }
    window->startEventThread();
    answerParent("open");
    std::exit(0);
}

} // namespace

TEST_F(XlibWindowThreadsTest, OwnerAndEventThreadShareTheWindow)
{
    LogCapture log;
    auto display = connectToX();
    ASSERT_NE(display, nullptr);
    XPeer peer;
    ASSERT_TRUE(peer.ok());

    WindowCreateParams params;
    params.title = skipLocalization("threads");
    params.size = {400, 300};
    auto window = XlibWindow::create(display, params, nullptr, 0, false);
    ASSERT_NE(window, nullptr);
    const Window w = window->xData().lock()->window;
    window->requestKeyboardInput({'A', 'Z'});
    window->requestMouseInput();
    window->startEventThread();
    peer.movePointer(10, 10);

    constexpr int rounds = 200;
    std::atomic<bool> injecting{true};
    std::thread injector([&] {
        for (int i = 0; i < rounds; ++i) {
            peer.movePointer(10 + i % 100, 10 + i % 50);
            peer.tapKey(38);
            peer.clickButton(1);
            if (i % 20 == 0)
                peer.resize(w, 400 + static_cast<unsigned>(i), 300);
            // Paced like a hand on the keyboard, so that the queue's limit drops nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        peer.tapKey(52); // Z, the last event of all
        injecting = false;
    });

    // Until the injection is over and the last of it has come through: the owner works on the
    // window for as long as the event thread fills the queue.
    size_t received = 0;
    bool lastArrived = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((injecting || !lastArrived) && std::chrono::steady_clock::now() < limit) {
        for (const auto& event : window->getAndClearEvents()) {
            ++received;
            const auto* key = dynamic_cast<const WindowEventKeyUp*>(&*event);
            lastArrived = lastArrived || (key != nullptr && key->key == 'Z');
        }
        const glm::ivec2 size = window->contentSize();
        EXPECT_GE(size.x, 400);
        window->checkForRefreshRateUpdate();
        EXPECT_TRUE(window->refreshRate());
        {
            auto data = window->xData().lock();
            XWindowAttributes a{};
            XGetWindowAttributes(xlibDisplay(data->display.get()), data->window, &a);
            EXPECT_EQ(a.height, 300);
        }
        window->updateSize(nullptr);
        // A frame's pause, as a render loop makes: without it this loop would retake the
        // mutex before the event thread, back from its idle wait, could get it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    injector.join();
    EXPECT_TRUE(lastArrived) << received << " " << ::testing::PrintToString(log.messages());
    EXPECT_GT(received, 0u);
    window.reset();
}

// The library's display registry used to be destroyed at exit while the event thread still
// read it.
TEST_F(XlibWindowThreadsTest, ExitWithAWindowOpenEndsCleanly)
{
    ChildProcess child("exitWithAWindowOpen");
    EXPECT_EQ(child.answer(), "open");
    EXPECT_EQ(child.wait(), 0);
}
