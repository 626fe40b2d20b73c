// ctest-labels: x11
// One display shared by the windows made on it, as backend selection shares it among its
// candidates.
#include "platform/linux/XDisplay.h"
#include "platform/linux/XcbWindow.h"
#include "platform/linux/XlibWindow.h"
#include "render/WindowCreateParams.h"

#include "support/Eventually.h"
#include "support/XcbPeer.h"
#include "support/XvfbFixture.h"

#include <gtest/gtest.h>

using namespace Veyr;
using namespace VeyrTest;

namespace {

constexpr unsigned aKey = 38;

class XSharedDisplayTest : public XvfbFixture {};

// An XCB window used to take the shared display's event queue away from Xlib, so that an Xlib
// window made after it (a failed XCB candidate) never saw another event.
TEST_F(XSharedDisplayTest, XlibWindowAfterAnXcbWindowStillGetsItsInput)
{
    XcbPeer peer;
    ASSERT_TRUE(peer.ok());
    auto display = connectToX();
    ASSERT_TRUE(display);
    WindowCreateParams params;
    params.title = skipLocalization("shared");
    params.size = {320, 240};
    {
        auto xcb = XcbWindow::create(display, params, false);
        ASSERT_TRUE(xcb);
        xcb->startEventThread();
        ASSERT_TRUE(peer.waitViewable(xcb->xData()->window));
    }

    auto xlib = XlibWindow::create(display, params, nullptr, 0, false);
    ASSERT_TRUE(xlib);
    const auto id = static_cast<xcb_window_t>(xlib->xData().lock()->window);
    xlib->requestKeyboardInput({'A'});
    xlib->startEventThread();
    ASSERT_TRUE(peer.waitViewable(id));
    peer.moveTo(10, 10);
    peer.tap(aKey);
    std::vector<std::string> seen;
    EXPECT_TRUE(eventually([&] {
        for (auto& event : xlib->getAndClearEvents())
            seen.push_back(dynamic_cast<const WindowEventKeyDown*>(event.get().get()) ? "down" : "up");
        return seen.size() >= 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"down", "up"}));

    peer.sendClientMessage(id, peer.atom("WM_PROTOCOLS"), peer.atom("WM_DELETE_WINDOW"));
    EXPECT_TRUE(eventually([&] { return xlib->quitRequested(); }));
}

} // namespace
