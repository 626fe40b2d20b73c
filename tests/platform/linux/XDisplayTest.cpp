// ctest-labels: x11
// The shared X display: opened from the environment, Xlib made thread-safe once, closed with
// its last holder.
#include "platform/linux/XDisplay.h"

#include "backends/linux/BackendCandidates.h"

#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/XvfbFixture.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;

namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

std::string pointerText(const void* p)
{
    Details::TextBuilder b;
    b << p;
    return b.text;
}

size_t countStarting(const LogCapture& log, const std::string& start)
{
    size_t n = 0;
    for (const auto& l : log.messages())
        n += l.second.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

class XDisplayTest : public XvfbFixture {};

} // namespace

TEST(XDisplayWithoutServer, NoDisplayGivesEmptyAfterDebugLine)
{
    // DISPLAY names the display number this program keeps for its servers, and no test's
    // server runs now (support/XvfbFixture.h).
    LogCapture log;
    EXPECT_EQ(connectToX(), nullptr);
    auto lines = log.messages();
    // The first call of the process also reports XInitThreads.
    if (!lines.empty() && lines.front().second == "XInitThreads: 1")
        lines.erase(lines.begin());
    EXPECT_EQ(lines, (Lines{{LogLevel::Debug, "No X display available."}}));
}

TEST(XDisplayWithoutServer, ClosingNullDoesNothing)
{
    LogCapture log;
    closeXDisplay(nullptr);
    EXPECT_TRUE(log.messages().empty());
}

// Racing first callers must still see Xlib made thread-safe exactly once, before any connection.
// The first call of a process is what is checked, so the test has a process of its own.
TEST_F(XDisplayTest, XInitThreadsOnceHoweverManyDisplays)
{
    inFreshProcess([] {
        LogCapture log;
        std::vector<std::shared_ptr<XDisplay>> displays(6);
        std::vector<std::thread> threads;
        for (auto& d : displays)
            threads.emplace_back([&d] { d = connectToX(); });
        for (auto& t : threads)
            t.join();
        displays.push_back(connectToX());
        for (const auto& d : displays)
            ASSERT_NE(d, nullptr);
        EXPECT_EQ(countStarting(log, "XInitThreads: "), 1u);
        EXPECT_EQ(log.count("XInitThreads: 1"), 1u);
        EXPECT_EQ(countStarting(log, "Opened X display: "), 7u);
        displays.clear();
        EXPECT_EQ(countStarting(log, "Closed X display: "), 7u);
    });
}

TEST_F(XDisplayTest, ClosedWhenTheLastHolderGoes)
{
    LogCapture log;
    auto display = connectToX();
    ASSERT_NE(display, nullptr);
    const std::string pointer = pointerText(xlibDisplay(display));
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Opened X display: " + pointer));
    // The connection is live: the server answers on it.
    EXPECT_EQ(XDisplayWidth(xlibDisplay(display), XDefaultScreen(xlibDisplay(display))), 1280);

    auto second = display;
    display.reset();
    EXPECT_EQ(countStarting(log, "Closed X display: "), 0u);
    second.reset();
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Closed X display: " + pointer + " 0"));
    EXPECT_EQ(countStarting(log, "Closed X display: "), 1u);
}

// The backend searches reach the X server through the candidate table's entry.
TEST_F(XDisplayTest, CandidateTableOpensTheRealDisplay)
{
    LogCapture log;
    auto display = BackendCandidates::defaults().connectToX();
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Opened X display: " + pointerText(xlibDisplay(display))));
}
