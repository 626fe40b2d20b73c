// The search for the headset among the attached screens, and the borderless window it opens
// over the first screen of the headset's size.
// ctest-labels: threads
#include "render/Window.h"

#include "common/Localization.h"
#include "common/Log.h"
#include "platform/macos/AppleWindow.h"
#include "common/macos/MacText.h"
#include "platform/macos/WindowSystem.h"
#include "platform/macos/standin/MainLoopControls.h"
#include "platform/macos/standin/WindowSystemControls.h"
#include "render/HmdDisplayInfo.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;
using MacStandIn::ScreenSpec;

namespace {

// Sets up lists of attached screens, asks IWindow::createOnExtendedHMD for a window on a 2560 x
// 1440 headset, and checks the window record together with the search's own log lines. Those lines
// arrive through the callback of SearchLines, while the ordinary log is watched by log_. TearDown
// removes the screens and drains the main loop before it counts what is still alive.
ScreenSpec screen(double width, double height, const std::string& description)
{
    return {{{0, 0}, {width, height}}, description, 2.0};
}

// What the search wrote, one entry per line, each with its level.
struct SearchLines {
    std::vector<std::string> lines;
    std::ostringstream current;

    // Each call closes the entry before it and begins a new one with its level, so "D Looking for
    // HMD Screen" is stored when the next entry starts. The last entry stays in current until
    // flush is called by hand. The returned function holds this, so the object must outlive it and
    // stay where it is.
    IWindow::LogCallback callback()
    {
        return [this](LogLevel level) -> std::ostream& {
            flush();
            current << (level == LogLevel::Debug ? "D " : "? ");
            return current;
        };
    }
    void flush()
    {
        // Nothing has been written at the first call, and without this test an empty entry would
        // head the list.
        if (!current.str().empty())
            lines.push_back(current.str());
        current.str("");
    }
};

class MacExtendedWindowTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Screens are dropped and queued main-loop jobs are run first, as either could still hold
        // a reference that the counts below would report.
        MacStandIn::setScreens({});
        MacStandIn::drainMainLoop();
        EXPECT_EQ(MacPlatform::MacWindow::liveCount(), 0);
        EXPECT_EQ(MacPlatform::MacScreen::liveCount(), 0) << "every screen reference released";
        EXPECT_EQ(MacPlatform::MacText::liveCount(), 0) << "every description released";
        EXPECT_EQ(MacStandIn::callsOffMainLoop(), 0u);
    }

    HmdDisplayInfo headset_{{"VEYR"}, {2560, 1440}};
    LogCapture log_;
};

TEST_F(MacExtendedWindowTest, TheFirstScreenOfTheHeadsetsSizeEitherWayRoundGetsTheWindow)
{
    struct Case {
        const char* name;
        std::vector<ScreenSpec> screens;
        int chosen; // index into screens, -1 for none
        std::vector<std::string> lines;
    };
    // A screen matches with its sides swapped too: the 1440 x 2560 panel fits the 2560 x 1440
    // headset, while the 2560 x 1600 desk misses on height alone. The search ends at its first
    // match, so "second" and "third" leave no line.
    const std::vector<Case> cases = {
        {"portrait panel",
         {screen(2560, 1600, "desk"), screen(1440, 2560, "panel")},
         1,
         {"D Looking for HMD Screen", "D   Screen miss: desk", "D   Screen match: panel"}},
        {"two matches",
         {screen(2560, 1440, "first"), screen(2560, 1440, "second"), screen(800, 600, "third")},
         0,
         {"D Looking for HMD Screen", "D   Screen match: first"}},
        {"no match",
         {screen(1920, 1080, "wide"), screen(2560, 1600, "tall")},
         -1,
         {"D Looking for HMD Screen", "D   Screen miss: wide", "D   Screen miss: tall"}},
        {"no screen", {}, -1, {"D Looking for HMD Screen"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MacStandIn::setScreens(c.screens);
        SearchLines search;
        // Lives for one turn of the loop, so the window is destroyed before the next case replaces
        // the screens.
        std::unique_ptr<IWindow> window =
            IWindow::createOnExtendedHMD(skipLocalization("Veyr Headset"), headset_, search.callback());
        // Stores the final entry, which no later callback call would push.
        search.flush();
        EXPECT_EQ(search.lines, c.lines);
        if (c.chosen < 0) {
            EXPECT_EQ(window, nullptr);
            continue;
        }
        ASSERT_NE(dynamic_cast<AppleWindow*>(window.get()), nullptr);
        const MacStandIn::WindowRecord made =
            MacStandIn::windowRecord(MacStandIn::windowOf(window->nativeHandleApple()));
        EXPECT_EQ(made.screen, MacStandIn::screenAt(static_cast<size_t>(c.chosen)));
        EXPECT_EQ(made.style, 0u);
        EXPECT_EQ(made.title, "Veyr Headset");
        // The record keeps the levels in the order they were set: the window starts at 0 and is
        // then moved to 25.
        EXPECT_EQ(made.levels, (std::vector<int64_t>{0, 25}));
        const MacPlatform::MacSize frame = c.screens[static_cast<size_t>(c.chosen)].frame.size;
        EXPECT_EQ(window->contentSize(), glm::ivec2(frame.width, frame.height)) << "the screen's, not 1280 x 800";
    }
    // Misses and matches go to the callback alone; even a search that finds no screen writes
    // nothing to the ordinary log.
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(MacExtendedWindowTest, AnEmptyLogFunctionIsCaughtAndGivesNoWindow)
{
    // The screen would match, so the missing window can be put down to the empty callback and not
    // to a failed search.
    MacStandIn::setScreens({screen(2560, 1440, "panel")});
    std::unique_ptr<IWindow> window =
        IWindow::createOnExtendedHMD(skipLocalization("Veyr Headset"), headset_, IWindow::LogCallback());
    EXPECT_EQ(window, nullptr);
    ASSERT_EQ(log_.messages().size(), 1u);
    EXPECT_EQ(log_.messages()[0].first, LogLevel::Error);
    // rfind with position 0 tests for a prefix. The text after it comes from the caught exception
    // and is left open.
    EXPECT_EQ(log_.messages()[0].second.rfind("Unable to create window: ", 0), 0u) << log_.messages()[0].second;
}

} // namespace
