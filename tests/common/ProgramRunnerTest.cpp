// runProgram with real child processes: exit codes, a missing program, a killed program, its
// own child among others, and the descriptors a started program inherits.
// ctest-labels: unit
#include "common/ProgramRunner.h"

#include "common/FileDescriptor.h"
#include "common/Log.h"
#include "common/VeyrSyncSignal.h"
#include "TestPrograms.h"
#include "SettledLog.h"
#include "support/SignalStateAround.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Veyr;
using VeyrTest::SigtermBlockedSigintIgnored;
using VeyrTest::LogCapture;

TEST(ProgramRunnerTest, ExitCodesAndMissingPrograms)
{
    struct Case {
        const char* program;
        const char* script;
        int expected; // -1: empty result
    } cases[] = {
        {"sh", "exit 0", 0},
        {"sh", "exit 5", 5},
        {"sh", "exit 2", -1}, // reads as ENOENT, like a missing program
        {"veyr-no-such-program", "", -1},
    };
    VeyrTest::SettledLog log;
    for (const auto& c : cases) {
        log.clear();
        Optional<int> result = runProgram(c.program, "-c", c.script);
        EXPECT_TRUE(log.contains(LogLevel::Debug, std::string("Running ") + c.program));
        if (c.expected < 0) {
            EXPECT_FALSE(result) << c.program << " " << c.script;
            EXPECT_TRUE(log.contains(LogLevel::Debug, std::string("Program ") + c.program + " was not found"));
        } else {
            ASSERT_TRUE(result) << c.script;
            EXPECT_EQ(*result, c.expected);
            EXPECT_TRUE(log.contains(LogLevel::Debug, std::string("Program ") + c.program + " returned with " +
                                                          std::to_string(c.expected)));
        }
    }
}

TEST(ProgramRunnerTest, AProgramKilledBySignalRaises)
{
    try {
        runProgram("sh", "-c", "kill -9 $$");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Program sh did not exit: 9");
    }
}

// Waiting for any child used to collect another child of the application and report its status.
TEST(ProgramRunnerTest, ReportsItsOwnChildWhenAnotherEndsFirst)
{
    pid_t other = ::fork();
    if (other == 0)
        ::_exit(7);
    ASSERT_GT(other, 0);
    Optional<int> result = runProgram("sh", "-c", "sleep 0.3; exit 3");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 3);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other) << "the other child is still there for its own waiter";
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ProgramRunnerTest, StartedProgramsInheritNoDescriptorOfTheLibrary)
{
    auto pipeEnds = pipe();
    auto file = sysOpen("/proc/self/status", O_RDONLY);
    ASSERT_TRUE(file.value.valid());
    const std::string name = "vt" + std::to_string(::getpid()) + "fd";
    {
        auto signal = VeyrSyncSignal::create(name);
        Optional<int> inherited =
            runProgram(VeyrTest::helperProgram("veyr_test_fdcount").c_str(), std::to_string(pipeEnds.first.get()),
                       std::to_string(pipeEnds.second.get()), std::to_string(file.value.get()));
        ASSERT_TRUE(inherited);
        EXPECT_EQ(*inherited, 0);
    }
    ::sem_unlink(shorten(name).c_str());
}

// A program run by a thread that blocked SIGTERM and ignored SIGINT used to start with both.
TEST(ProgramRunnerTest, AProgramStartsWithACleanSignalState)
{
    SigtermBlockedSigintIgnored signals;
    ASSERT_TRUE(signals.held());
    // The started program reads its own state: a shell reading its own while it forks a reader
    // can be seen with every signal blocked, which the shell does around each fork.
    Optional<int> result = runProgram("awk",
                                      "/^SigBlk:/ && $2 != \"0000000000000000\" { blocked = 1 } "
                                      "/^SigIgn:/ && $2 != \"0000000000000000\" { ignored = 1 } "
                                      "END { exit blocked ? 3 : ignored ? 4 : 0 }",
                                      "/proc/self/status");
    signals.restore();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 0) << "3: a signal still blocked, 4: a signal still ignored";
}
