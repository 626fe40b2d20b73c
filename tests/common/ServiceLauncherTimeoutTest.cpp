// stopService of a service that ignores SIGTERM gives up after 10 s.
// ctest-labels: slow threads
#include "common/ServiceLauncher.h"

#include "TestPrograms.h"
#include "SettledLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace {
// Whether the process ignores SIGTERM yet (its SigIgn mask in /proc).
bool ignoresSigterm(int32_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The mask is hexadecimal with signal n at bit n - 1: SIGTERM is 15, so a mask of 4000 shifted
    // right by 14 gives 1. The label takes 7 characters, and stoull skips the blank after it.
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    // Also reached when the status file cannot be opened, as for a process that has ended.
    return false;
}
} // namespace

using namespace Veyr;

TEST(ServiceLauncherTimeoutTest, StopOfAServiceIgnoringSigtermTimesOut)
{
    const VeyrTest::ServiceCopy service("veyr-test-stubborn-");
    const std::string& name = service.name();
    VeyrTest::SettledLog log;
    ServiceLauncher::launchService(name);
    ASSERT_TRUE(ServiceLauncher(name, true).isRunning());
    const int32_t pid = AppLauncherProcess(ServiceLauncher(name, true).path(), false).pid();
    // A running process may not have set up its ignoring yet, and a SIGTERM sent too early would
    // end it instead of letting the stop time out.
    for (int i = 0; i < 5000 && !ignoresSigterm(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ignoresSigterm(pid));

    auto start = std::chrono::steady_clock::now();
    ServiceLauncher::stopService(name);
    // Only a lower bound, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(log.contains(LogLevel::Error, "Unable to stop service " + name + ": timout"));
    EXPECT_TRUE(ServiceLauncher(name, true).isRunning()) << "only SIGTERM is sent";
}
