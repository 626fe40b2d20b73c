// The yes/no dialog and browser launch against fake "zenity", "x-www-browser" and "xdg-open"
// scripts: the only directory on PATH is the test's own, so a program without a script there
// is missing.
// ctest-labels: unit
#include "common/DesktopDialog.h"

#include "TestPrograms.h"
#include "SettledLog.h"

#include "support/Thrown.h"
#include "support/FreshProcess.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <optional>
#include <unistd.h>

using namespace Veyr;
using VeyrTest::thrownText;
using VeyrTest::LogCapture;

namespace {

class DesktopDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = VeyrTest::makeTempDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        removeFakes();
        ::rmdir(dir.c_str());
    }

    // The programs are looked up through PATH, which the test's folder alone makes up: set in a
    // fresh process before its log starts a thread there, and gone with that process, so that
    // the tests after these start sh and others from the PATH they were given.
    template <class Body>
    void withOwnPath(Body body)
    {
        VeyrTest::inFreshProcess([&] {
            ASSERT_TRUE(VeyrTest::setEnv("PATH", dir.c_str()));
            log.emplace();
            body();
        });
    }

    void removeFakes()
    {
        for (const char* program : {"zenity", "x-www-browser", "xdg-open"}) {
            ::unlink((dir + "/" + program).c_str());
            ::unlink((dir + "/" + program + ".args").c_str());
        }
    }

    // A fake program that writes its arguments, each followed by a NUL, and exits with the code.
    void fake(const std::string& program, int exitCode)
    {
        std::string path = dir + "/" + program;
        std::ofstream script(path);
        script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << path << ".args'\nexit " << exitCode << "\n";
        script.close();
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // The arguments the fake received, or "(not run)".
    std::string argumentsOf(const std::string& program)
    {
        std::ifstream in(dir + "/" + program + ".args", std::ios::binary);
        if (!in)
            return "(not run)";
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::optional<VeyrTest::SettledLog> log;
    std::string dir;
};

TEST_F(DesktopDialogTest, DialogPassesEachOptionAsOneArgumentAndReadsTheExitCode)
{
    struct Case {
        int exitCode;
        std::string outcome;
    } cases[] = {{0, "yes"}, {1, "no"}, {5, "Unknown result from zentity: 5"}};
    withOwnPath([&] {
        for (const auto& c : cases) {
            fake("zenity", c.exitCode);
            std::string outcome = thrownText([&] {
                bool yes = makeYesNoDialog(skipLocalization("Update \"now\""), skipLocalization("Install it? It's big."));
                throw std::runtime_error(yes ? "yes" : "no");
            });
            EXPECT_EQ(outcome, c.outcome) << c.exitCode;
            EXPECT_EQ(argumentsOf("zenity"), std::string("--question") + '\0' + "--title=Update \"now\"" + '\0' + "--text=Install it? It's big." + '\0');
        }
        EXPECT_TRUE(log->contains(LogLevel::Debug, "Making yes no dialog \"Update \"now\": Install it? It's big."));
    });
}

TEST_F(DesktopDialogTest, DialogWithoutZenityRaises)
{
    withOwnPath([&] {
        EXPECT_EQ(thrownText([] { makeYesNoDialog(skipLocalization("t"), skipLocalization("x")); }),
                  "No available implementation");
        EXPECT_TRUE(log->contains(LogLevel::Debug, "Program zenity was not found"));
    });
}

TEST_F(DesktopDialogTest, BrowserFallsBackToXdgOpenOnlyWhenMissing)
{
    const std::string url = "https://example.com/a b?c=1";
    struct Case {
        bool browser, xdgOpen;
        std::string browserArgs, xdgOpenArgs;
        bool failureLogged;
    } cases[] = {
        {true, true, url + '\0', "(not run)", false},
        {false, true, "(not run)", url + '\0', false},
        {false, false, "(not run)", "(not run)", true},
    };
    withOwnPath([&] {
        for (const auto& c : cases) {
            removeFakes();
            log->clear();
            if (c.browser)
                fake("x-www-browser", 3); // an error code still counts as found
            if (c.xdgOpen)
                fake("xdg-open", 0);
            launchDefaultBrowser(url);
            EXPECT_EQ(argumentsOf("x-www-browser"), c.browserArgs);
            EXPECT_EQ(argumentsOf("xdg-open"), c.xdgOpenArgs);
            EXPECT_EQ(log->contains(LogLevel::Error, "Unable to launch url " + url + ": no implementation available"),
                      c.failureLogged);
            EXPECT_TRUE(log->contains(LogLevel::Debug, "Launching url: " + url));
        }
    });
}

} // namespace
