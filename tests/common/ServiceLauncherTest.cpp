// The service launcher with a copy of the sleeper helper as the service, placed next to the
// test executable under a name of this process's own.
// ctest-labels: unit threads
#include "common/ServiceLauncher.h"

#include "TestPrograms.h"
#include "SettledLog.h"

#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Veyr;
using VeyrTest::thrownText;
using namespace std::chrono_literals;

namespace {

// Runs real processes: the fixture puts a copy of a helper program in place as the service, and
// the tests start, bounce and stop it through the static functions, then look at the outcome
// through launcher objects, process ids and the captured log. The static functions turn failures
// into log lines, while the constructor and the member functions raise, so the tests check the two
// paths differently. The name and path are references into the copy, which therefore has to be
// declared, and so constructed, before them.
class ServiceLauncherTest : public ::testing::Test {
protected:
    VeyrTest::ServiceCopy service{"veyr-test-svc-"};
    const std::string& name = service.name();
    const std::string& path = service.path();
    VeyrTest::SettledLog log;
};

TEST_F(ServiceLauncherTest, LaunchesOnceFindsItAgainAndStops)
{
    ServiceLauncher launcher(name, false);
    EXPECT_TRUE(launcher.exists());
    EXPECT_EQ(launcher.path(), path);
    EXPECT_EQ(launcher.name(), name);
    EXPECT_FALSE(launcher.isRunning());

    ServiceLauncher::launchService(name);
    EXPECT_TRUE(launcher.isRunning());
    ServiceLauncher::launchService(name);
    // The count covers both launches above, since the log is not cleared between them: a second
    // start would make it 2.
    EXPECT_EQ(log.count("Starting app: " + path), 1u) << "the running instance is found again";

    ServiceLauncher::stopService(name);
    EXPECT_FALSE(ServiceLauncher(name, true).isRunning());
    // A failed launch or stop would not raise here but leave an Error line, so the whole log is
    // searched for one.
    for (const auto& line : log.messages())
        EXPECT_NE(line.first, LogLevel::Error) << line.second;
}

TEST_F(ServiceLauncherTest, BounceRestartsOnlyARunningService)
{
    // Nothing has been launched yet, so this bounce must neither start the service nor fail.
    ServiceLauncher::bounceService(name);
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Not bouncing service " + name + " since it is not running"));
    EXPECT_FALSE(ServiceLauncher(name, true).isRunning());

    ServiceLauncher::launchService(name);
    const int32_t before = AppLauncherProcess(path, false).pid();
    ServiceLauncher::bounceService(name);
    const int32_t after = AppLauncherProcess(path, false).pid();
    // A pid of 0 would also differ from the old one, so it is ruled out separately.
    EXPECT_NE(after, 0);
    EXPECT_NE(after, before);
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Finished bouncing service " + name));
}

TEST_F(ServiceLauncherTest, MissingExecutableIsOnlyAWarning)
{
    const std::string missing = name + "-missing";
    log.clear();
    ServiceLauncher::launchService(missing);
    std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Warning, "Unable to start nonexistant service: " + missing}};
    // Comparing the whole list also proves that nothing else was logged after the clear.
    EXPECT_EQ(log.messages(), expected);

    ServiceLauncher launcher(missing, false);
    EXPECT_EQ(launcher.path(), "");
    EXPECT_FALSE(launcher.exists());
    EXPECT_FALSE(launcher.isRunning());
}

TEST_F(ServiceLauncherTest, RefusedOperationsRaiseWithTheirPrefix)
{
    // The service file exists here, so the refusal comes from the read-only flag alone.
    ServiceLauncher readOnly(name, true);
    ServiceLauncher invalid;
    EXPECT_FALSE(invalid.isValid());
    struct Case {
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {[&] { readOnly.start(); }, "Unable to start service " + name + ": readonly"},
        {[&] { readOnly.stop(); }, "Unable to stop service " + name + ": readonly"},
        {[&] { invalid.start(); }, "Unable to start service invalid_service: invalid"},
        {[&] { invalid.stop(); }, "Unable to stop service invalid_service: invalid"},
        {[&] { invalid.exists(); }, "Unable to query existance of service invalid_service: invalid"},
        {[&] { invalid.path(); }, "Unable to query path for service invalid_service: invalid"},
        {[&] { invalid.isRunning(); }, "Unable to query service status invalid_service: invalid"},
        {[&] { invalid.name(); }, "invalid"},
    };
    // The lambdas hold references to the two launchers above and run only here, while both are
    // alive.
    for (const auto& c : cases)
        EXPECT_EQ(thrownText(c.call), c.error);
    EXPECT_FALSE(ServiceLauncher(name, true).isRunning());
}

// The name comes from configuration, which an application can write: it must not lead outside
// the executable's directory.
TEST_F(ServiceLauncherTest, OnlyPlainFileNamesAreAccepted)
{
    for (const std::string& bad : std::vector<std::string>{"../tests/" + name, "/bin/sh", "sub/" + name, "..", ""}) {
        EXPECT_EQ(thrownText([&] { ServiceLauncher(bad, false); }),
                  "Unable to get service " + bad + ": not a plain file name");
        log.clear();
        ServiceLauncher::launchService(bad);
        // The launch wraps the constructor's error in its own prefix: for ".." the line reads
        // "Unable to launch service ..: Unable to get service ..: not a plain file name".
        EXPECT_TRUE(log.contains(LogLevel::Error, "Unable to launch service " + bad + ": Unable to get service " + bad +
                                                      ": not a plain file name"));
    }
}

// A service file that is a symbolic link to the real program, as packages install it, used to
// be started again on every launch and never found running nor stopped.
TEST_F(ServiceLauncherTest, AServiceInstalledAsASymlinkRunsOnceAndStops)
{
    const std::string linkName = name + "-link";
    // Cutting the name off the path leaves the directory with its slash: "/t/svc1" with the name
    // "svc1" gives "/t/", and the link becomes "/t/svc1-link".
    const std::string link = path.substr(0, path.size() - name.size()) + linkName;
    // The target is a bare file name, which the system resolves in the link's own directory.
    ASSERT_EQ(::symlink(name.c_str(), link.c_str()), 0);
    for (int i = 0; i < 3; ++i)
        ServiceLauncher::launchService(linkName);
    // Counted by the real file's path although the launches used the link's name: three launches
    // must leave one process.
    EXPECT_EQ(VeyrTest::countProcessesRunning(path), 1);
    EXPECT_TRUE(ServiceLauncher(linkName, true).isRunning());

    ServiceLauncher::stopService(linkName);
    EXPECT_EQ(VeyrTest::countProcessesRunning(path), 0);
    EXPECT_FALSE(ServiceLauncher(linkName, true).isRunning());
    ::unlink(link.c_str());
    for (const auto& line : log.messages())
        EXPECT_NE(line.first, LogLevel::Error) << line.second;
}

} // namespace
