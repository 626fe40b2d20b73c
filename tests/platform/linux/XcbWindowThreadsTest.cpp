// ctest-labels: x11 threads
// The XCB window's event thread raced against its owner: requests on the shared connection
// while the thread waits on it, and the queue filled on one side while drained on the other.
#include "platform/linux/XDisplay.h"
#include "platform/linux/XcbWindow.h"
#include "render/WindowCreateParams.h"

#include "support/Eventually.h"
#include "support/XcbPeer.h"
#include "support/XvfbFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;

namespace {

constexpr unsigned aKey = 38;

class XcbWindowThreadsTest : public XvfbFixture {
protected:
    void SetUp() override
    {
        XvfbFixture::SetUp();
        ASSERT_TRUE(peer.ok());
        for (const char* name : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"})
            peer.atom(name);
        WindowCreateParams params;
        params.title = skipLocalization("threads");
        params.size = {320, 240};
        window = XcbWindow::create(connectToX(), params, false);
        ASSERT_TRUE(window);
        window->requestKeyboardInput({'A'});
        window->startEventThread();
        ASSERT_TRUE(peer.waitViewable(window->xData()->window));
        peer.moveTo(10, 10);
    }

    XcbPeer peer;
    std::unique_ptr<XcbWindow> window;
};

TEST_F(XcbWindowThreadsTest, OwnerSendsRequestsWhileTheThreadWaitsAndResizes)
{
    const xcb_window_t id = window->xData()->window;
    std::atomic<bool> done{false};
    // Resizes keep the event thread busy with the size while the owner works.
    std::thread resizer([&] {
        XcbPeer other;
        for (uint32_t i = 0; !done; ++i)
            other.resize(id, 300 + i % 50, 240);
    });
    for (int i = 0; i < 100; ++i) {
        window->setTitle("title " + std::to_string(i));
        window->enterFullscreen();
        xcb_flush(window->xData()->connection);
        window->checkForRefreshRateUpdate();
        (void)window->contentSize();
        (void)window->refreshRate();
    }
    done = true;
    resizer.join();
    peer.sync();
    XcbPeer::roundTrip(window->xData()->connection);
    EXPECT_EQ(peer.property(id, XCB_ATOM_WM_NAME), "title 99");
    // The last resize the server made reaches the content size.
    const glm::ivec2 last = peer.size(id);
    EXPECT_TRUE(eventually([&] { return window->contentSize() == last; }));
}

TEST_F(XcbWindowThreadsTest, ThreadFillsTheQueueWhileTheOwnerDrainsIt)
{
    constexpr int taps = 100;
    std::vector<std::string> seen;
    std::thread drainer([&] {
        eventually([&] {
            for (auto& event : window->getAndClearEvents())
                seen.push_back(dynamic_cast<const WindowEventKeyDown*>(event.get().get()) ? "down" : "up");
            return seen.size() >= 2 * taps;
        });
    });
    for (int i = 0; i < taps; ++i)
        peer.tap(aKey);
    drainer.join();
    ASSERT_EQ(seen.size(), size_t(2 * taps));
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], i % 2 == 0 ? "down" : "up") << i;
}

} // namespace
