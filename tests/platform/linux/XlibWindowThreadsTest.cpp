// ctest-labels: x11 threads
// The Xlib window's event thread racing its owner: input and resizes pour in while the owner
// drains the queue, reads the size, measures the refresh rate and locks the Xlib data.
#include "platform/linux/XlibWindow.h"

#include "common/Localization.h"
#include "render/WindowCreateParams.h"
#include "support/LogCapture.h"
#include "support/XPeer.h"
#include "support/XvfbFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;

namespace {

class XlibWindowThreadsTest : public XvfbFixture {};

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
