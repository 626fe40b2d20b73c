// Launching and finding real programs by path: the helper copies play the launched programs.
// ctest-labels: unit threads
#include "common/AppLauncher.h"

#include "TestPrograms.h"
#include "SettledLog.h"
#include "support/SignalStateAround.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>

using namespace Veyr;
using namespace std::chrono_literals;
using VeyrTest::eventually;
using VeyrTest::SigtermBlockedSigintIgnored;

namespace {

class AppLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = VeyrTest::makeTempDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        copies.reset();
        ::rmdir(dir.c_str());
    }
    VeyrTest::SettledLog log;
    std::string dir;
    std::unique_ptr<VeyrTest::ProgramCopies> copies = std::make_unique<VeyrTest::ProgramCopies>();
};

TEST_F(AppLauncherTest, StartsOnceFindsItAgainAndStops)
{
    const std::string path = copies->add(dir, "service");
    AppLauncher launcher(path);
    EXPECT_FALSE(launcher.isRunning());
    EXPECT_FALSE(AppLauncher::isLaunched(path));
    launcher.start(true);
    EXPECT_TRUE(launcher.isRunning());
    EXPECT_EQ(log.count("Starting app: " + path), 1u);

    // Another launcher, as another client would have, finds the running instance.
    AppLauncher other(path);
    other.start(true);
    EXPECT_EQ(log.count("Starting app: " + path), 1u) << "an instance already runs";
    EXPECT_TRUE(AppLauncher::isLaunched(path));
    EXPECT_TRUE(AppLauncher::ensureLaunched(path, 1s));

    other.stop();
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Stopping app: " + path));
    EXPECT_TRUE(eventually([&] { return !AppLauncher::isLaunched(path); }));
    // The launched child counts as running until its waiting thread has collected it.
    EXPECT_TRUE(eventually([&] { return !launcher.isRunning(); }));
}

TEST_F(AppLauncherTest, EnsureLaunchedStartsAMissingProgram)
{
    const std::string path = copies->add(dir, "ensured");
    EXPECT_FALSE(AppLauncher::ensureLaunched(path, 5s));
    EXPECT_TRUE(AppLauncher::isLaunched(path));
}

TEST_F(AppLauncherTest, FindsTheProcessUnderOtherSpellingsOfItsPath)
{
    const std::string path = copies->add(dir, "spelled");
    AppLauncher(path).start(true);
    ASSERT_TRUE(AppLauncher::isLaunched(path));
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    for (const std::string& spelling : {dir + "/./spelled", dir + "/../" + dir.substr(5) + "/spelled", std::string("spelled"),
                                        std::string("./spelled")})
        EXPECT_TRUE(AppLauncher::isLaunched(spelling)) << spelling;
    EXPECT_FALSE(AppLauncher::isLaunched(dir + "/spelled-not"));
    ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(AppLauncherTest, FindsAProcessWhoseExecutableWasReplaced)
{
    const std::string path = copies->add(dir, "replaced");
    AppLauncher(path).start(true);
    ASSERT_TRUE(AppLauncher::isLaunched(path));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    VeyrTest::copyProgram(VeyrTest::helperProgram("veyr_test_sleeper"), path);
    EXPECT_TRUE(AppLauncher::isLaunched(path)) << "the exe link now ends in \" (deleted)\"";
}

TEST_F(AppLauncherTest, KillSignalsOnceAndSparesAReusedProcessId)
{
    const std::string path = copies->add(dir, "first");
    const std::string other = copies->add(dir, "second");
    AppLauncher(path).start(true);
    AppLauncherProcess record(path, false);
    ASSERT_NE(record.pid(), 0);
    record.Kill();
    EXPECT_EQ(record.pid(), 0);
    record.Kill(); // nothing left to signal
    EXPECT_TRUE(eventually([&] { return !AppLauncher::isLaunched(path); }));

    for (const auto& line : log.messages())
        EXPECT_NE(line.first, LogLevel::Error) << line.second;
}

// A process id recorded for one program that has come to name another (as a reused id would)
// used to get the SIGTERM meant for the first.
TEST_F(AppLauncherTest, KillSparesAProcessIdThatNowNamesAnotherProgram)
{
    const std::string first = copies->add(dir, "first");
    const std::string second = copies->add(dir, "second");
    pid_t child = ::fork();
    if (child == 0) {
        // The sleeper given a program replaces itself with it after a moment.
        ::execl(first.c_str(), first.c_str(), second.c_str(), static_cast<char*>(nullptr));
        ::_exit(10);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(eventually([&] { return AppLauncherProcess(first, false).pid() == child; }));
    AppLauncherProcess record(first, false);
    ASSERT_EQ(record.pid(), child);
    ASSERT_TRUE(eventually([&] { return AppLauncherProcess(second, false).pid() == child; }));

    record.Kill();
    std::this_thread::sleep_for(200ms);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the other program was signalled";
    EXPECT_TRUE(log.contains(LogLevel::Warning,
                             "Not stopping process " + std::to_string(child) + ": it no longer runs " + first));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
}

// The hexadecimal mask on a "SigBlk:" or "SigIgn:" line of a process's status.
std::string statusMask(pid_t pid, const std::string& key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    return "";
}

// A program started by a thread that blocks SIGTERM (to take it through signalfd) and ignores
// SIGINT used to inherit both, and stop() left it running.
TEST_F(AppLauncherTest, AProgramStartedWithSigtermBlockedIsStopped)
{
    const std::string path = copies->add(dir, "masked");
    SigtermBlockedSigintIgnored signals;
    ASSERT_TRUE(signals.held());
    AppLauncher launcher(path);
    launcher.start(true);
    signals.restore();

    const int32_t pid = AppLauncherProcess(path, false).pid();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(statusMask(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(statusMask(pid, "SigIgn"), "0000000000000000");
    launcher.stop();
    EXPECT_TRUE(eventually([&] { return !AppLauncher::isLaunched(path); })) << "SIGTERM did not stop it";
}

// A program given as a symbolic link runs under its target's name in /proc/<pid>/exe: it used
// to be never found, so every start made another process and stop() signalled none.
TEST_F(AppLauncherTest, AProgramStartedThroughASymlinkIsFoundOnceAndStopped)
{
    const std::string real = copies->add(dir, "realprog");
    struct Case {
        const char* name;
        std::string target; // relative or absolute, as packages install either
    } cases[] = {{"linkprog", "realprog"}, {"abslinkprog", real}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = dir + "/" + c.name;
        ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
        AppLauncher launcher(link);
        launcher.start(true);
        EXPECT_TRUE(AppLauncher::isLaunched(link));
        EXPECT_TRUE(launcher.isRunning());
        AppLauncher(link).start(true);
        EXPECT_TRUE(AppLauncher::ensureLaunched(link, 1s));
        EXPECT_EQ(VeyrTest::countProcessesRunning(real), 1);

        AppLauncher(link).stop();
        EXPECT_TRUE(eventually([&] { return VeyrTest::countProcessesRunning(real) == 0; }));
        EXPECT_FALSE(AppLauncher::isLaunched(link));
        ::unlink(link.c_str());
    }
}

} // namespace
