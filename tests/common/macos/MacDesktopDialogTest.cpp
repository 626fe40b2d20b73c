// The yes/no question as a modal alert made and shown on the main loop, and addresses opened
// through the workspace on the calling thread, over the scripted stand-in desktop.
// ctest-labels: threads
#include "common/DesktopDialog.h"
#include "common/Log.h"
#include "common/macos/DesktopServices.h"
#include "platform/macos/standin/DesktopControls.h"
#include "platform/macos/standin/MainLoopControls.h"

#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

using namespace Veyr;
using VeyrTest::thrownText;
using Lines = std::vector<std::pair<LogLevel, std::string>>;

namespace {

// Each test gets its own log capture and starts its checks from it. Afterwards the desktop is
// reset and the live counts of alerts, addresses and texts must be zero, so an object leaked on a
// success or a failure path fails the test that leaked it.
class MacDesktopDialogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        MacStandIn::resetDesktop();
        EXPECT_EQ(MacPlatform::Alert::liveCount(), 0) << "every alert released";
        EXPECT_EQ(MacPlatform::Url::liveCount(), 0);
        EXPECT_EQ(MacPlatform::MacText::liveCount(), 0);
    }
    VeyrTest::LogCapture log;
};

TEST_F(MacDesktopDialogTest, AlertAnswersBecomeYesNoOrAFailure)
{
    const LocalizedString title = skipLocalization("Update \"Veyr\"");
    const LocalizedString text = skipLocalization("Restart now?");
    // The title's own quotes appear unescaped inside the message, in this line and in the failure
    // text below.
    const std::string opening = "Making yes no dialog \"Update \"Veyr\": Restart now?";
    const std::string failure = "Error asking yes/no: \"Update \"Veyr\"\": NSAlert failed";
    struct Case {
        long result;
        std::string outcome;
        Lines logged;
    } cases[] = {
        {1000, "yes", {{LogLevel::Debug, opening}}},
        {1001, "no", {{LogLevel::Debug, opening}}},
        {1002, failure, {{LogLevel::Debug, opening}, {LogLevel::Error, "Unknown NSAlert result: 1002"}}},
        {-1000, failure, {{LogLevel::Debug, opening}, {LogLevel::Error, "Unknown NSAlert result: -1000"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // Drops the previous case's alerts, so that exactly one is expected below whatever the
        // case's place in the table.
        MacStandIn::resetDesktop();
        MacStandIn::scriptAlertResults({c.result});
        log.clear();
        std::string outcome;
        // When the call throws, the assignment never happens and outcome stays empty. The next
        // line then compares the exception's text instead, so one expected string serves both
        // answers and failures.
        const std::string thrown = thrownText([&] { outcome = makeYesNoDialog(title, text) ? "yes" : "no"; });
        EXPECT_EQ(outcome.empty() ? thrown : outcome, c.outcome);
        EXPECT_EQ(log.messages(), c.logged);

        const auto alerts = MacStandIn::shownAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].messageText, title.text());
        EXPECT_EQ(alerts[0].informativeText, text.text());
        EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Yes", "No"}));
        // Making and showing are checked separately, as the alert must stay on the main loop's
        // thread for both.
        EXPECT_EQ(alerts[0].madeOn, MacStandIn::mainLoopThread());
        EXPECT_EQ(alerts[0].shownOn, MacStandIn::mainLoopThread());
        EXPECT_EQ(MacPlatform::Alert::liveCount(), 0) << "released before the answer came back";
    }
}

TEST_F(MacDesktopDialogTest, BrowserOpensTheAddressOnTheCallingThread)
{
    launchDefaultBrowser("https://example.invalid/help?topic=eyes");
    EXPECT_EQ(log.messages(), (Lines{{LogLevel::Debug, "Launching url: https://example.invalid/help?topic=eyes"}}));
    const auto opened = MacStandIn::openedUrls();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].url, "https://example.invalid/help?topic=eyes");
    // Unlike the alert, opening an address is not handed to the main loop.
    EXPECT_EQ(opened[0].openedOn, std::this_thread::get_id());
}

TEST_F(MacDesktopDialogTest, BrowserFailuresAreLoggedNeverThrown)
{
    // Two cases fail before the workspace opens anything and log an error; the third has valid
    // text that is no address and leaves only the debug line.
    struct Case {
        const char* name;
        std::string url;
        bool withoutWorkspace;
        std::string error; // empty: none logged
    } cases[] = {
        {"no workspace class", "https://example.invalid/", true,
         "Unable to launch url https://example.invalid/: NSWorkspace not available"},
        {"invalid UTF-8", "https://example.invalid/\xFF", false, "Unable to launch url https://example.invalid/\xFF: null ptr of type "},
        // Not an address: nothing is opened, and whether anything was is not examined.
        {"not an address", "no scheme here", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MacStandIn::resetDesktop();
        // Called in every case, with false too, so the class is missing only where the table says
        // so.
        MacStandIn::removeWorkspaceClass(c.withoutWorkspace);
        log.clear();
        EXPECT_EQ(thrownText([&] { launchDefaultBrowser(c.url); }), "<no exception>");
        const Lines lines = log.messages();
        ASSERT_FALSE(lines.empty());
        // The debug line comes before the attempt, so it is there even when the launch fails.
        EXPECT_EQ(lines[0], (std::pair<LogLevel, std::string>(LogLevel::Debug, "Launching url: " + c.url)));
        if (c.error.empty()) {
            EXPECT_EQ(lines.size(), 1u);
        } else {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1].first, LogLevel::Error);
            // Only the start is compared, because the null pointer message goes on with a type
            // name that the table leaves open.
            EXPECT_EQ(lines[1].second.rfind(c.error, 0), 0u) << lines[1].second;
        }
        EXPECT_TRUE(MacStandIn::openedUrls().empty());
    }
}

// A failure inside the job does not come back to the asker as an exception, unlike an unknown
// alert result: the process exits with 123. Each statement runs in a child process, so the alert
// class removed in the first is still present in the second, whose failure comes from the title
// alone. There, \xC3 starts a two-byte UTF-8 sequence that the text ends without completing.
TEST(MacDesktopDialogDeathTest, FailureInsideTheAlertJobEndsTheProcess)
{
    EXPECT_EXIT(
        {
            // Set in the death test's own fresh process, before it logs.
            VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
            MacStandIn::removeAlertClass(true);
            makeYesNoDialog(skipLocalization("T"), skipLocalization("X"));
        },
        ::testing::ExitedWithCode(123), "Fatal error in PerformBlock: NSAlert not available");
    // A title that is no valid UTF-8 fails inside the job too.
    EXPECT_EXIT(
        {
            VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
            makeYesNoDialog(skipLocalization("T\xC3"), skipLocalization("X"));
        },
        ::testing::ExitedWithCode(123), "Fatal error in PerformBlock: null ptr of type ");
}

} // namespace
