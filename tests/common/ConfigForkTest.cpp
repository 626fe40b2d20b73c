// The configuration store around a fork() of the application's: beside a thread's first write,
// which makes the per-user directory and logs it, and during a long load of the file. Each case
// runs in a process of its own (support/ChildProcess.h), whose home is fresh: no directory, no
// file, no store made yet.
#include "LogChildChecks.h"

#include "common/Config.h"
#include "common/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>

using namespace Veyr;
using VeyrTest::answerOrKill;
using VeyrTest::Clock;

namespace {

constexpr char kLoadCaseVariable[] = "VEYR_TEST_LOAD_CASE";

// The process's first write: it makes the per-user directory, which the home lacks.
void writeFirstSetting() { Config<ConfigKeys::runtimeIPCPort>::set("$VEYR$ForkBesideAWrite"); }

void readSetting() { (void)Config<ConfigKeys::logSendPort>::value(); }

// The sink forks 200 ms after the writing thread is let go, which by then waits to send the
// directory's line to the sink, whose lock the forking thread holds.
VEYR_CHILD_MAIN(SinkForksBesideAFirstWrite)
{
    std::atomic<bool> write{false};
    VeyrTest::ForkingSink sink([&write] {
        write = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    Log(LogLevel::Debug) << "the logger, made before the write";
    if (!sink.awaitLoadReport()) {
        VeyrTest::answerParent("no load report");
        return;
    }
    std::thread writer([&write] {
        while (!write)
            std::this_thread::yield();
        writeFirstSetting();
    });
    // Bounded by the parent test, which kills this process when no answer comes.
    Log(LogLevel::Debug) << "fork now";
    if (sink.forked() == 0) {
        Log(LogLevel::Debug) << "the child's own line " << ::getpid();
        ::_exit(sink.received("the child's own line") ? 0 : 5);
    }
    writer.join();
    const std::string child =
        sink.forked() < 0 ? "no fork" : VeyrTest::awaitChild(sink.forked(), std::chrono::seconds(20));
    VeyrTest::answerParent("fork returned, child " + child);
}

// Pins a fork's preparation that took the store's last-load lock, which a first write held
// while it logged the directory it made: a sink that forked beside it hung both threads.
TEST(ConfigFork, ASinkThatForksBesideAFirstWriteSeesTheForkReturnAndItsChildLogs)
{
    constexpr int kRounds = 10;
    int returned = 0;
    for (int round = 0; round < kRounds; ++round) {
        VeyrTest::ChildProcess process("SinkForksBesideAFirstWrite");
        const std::string answer = answerOrKill(process, 20000);
        EXPECT_EQ(answer, "fork returned, child exit 0") << "round " << round;
        process.wait();
        returned += answer == "fork returned, child exit 0" ? 1 : 0;
    }
    EXPECT_EQ(returned, kRounds);
}

VEYR_CHILD_MAIN(ForkBesideAFirstWriteWaitingForStdout)
{
    VeyrTest::answerForkBesideAThreadWaitingForStdout(writeFirstSetting);
}

// Pins the same lock taken by a fork while the first write's directory line waited for a
// standard output that no one read: an unrelated fork() waited until it drained.
TEST(ConfigFork, AForkBesideAFirstWriteWaitingForStandardOutputDoesNotWaitForIt)
{
    VeyrTest::ChildProcess process("ForkBesideAFirstWriteWaitingForStdout", {"VEYR_LOG_WRITE_TO_STDOUT=true"});
    EXPECT_EQ(answerOrKill(process, 60000), "exit 0, fork took under 100 ms more than a plain fork");
    EXPECT_EQ(process.wait(), 0);
}

// A configuration file of 100,000 settings, whose load takes a second or more in an optimized
// build and several under a sanitizer.
bool writeLargeConfigFile()
{
    const char* home = std::getenv("HOME");
    if (!home)
        return false;
    const std::string config = std::string(home) + "/.config";
    ::mkdir(config.c_str(), 0700);
    ::mkdir((config + "/veyr").c_str(), 0700);
    std::FILE* file = std::fopen((config + "/veyr/VeyrVR.config").c_str(), "w");
    if (!file)
        return false;
    for (int i = 0; i < 100000; ++i)
        std::fprintf(file, "LARGE_FILE_KEY_%07d=%d\n", i, i);
    return std::fclose(file) == 0;
}

// A thread loads the large file, the first load (made under the store's creation lock) or a
// write's reload (under its last-load lock), while this thread forks. Answers how the fork went
// against a plain one, and whether the load was still running when it returned.
VEYR_CHILD_MAIN(ForkDuringALongLoad)
{
    const std::string kind = std::getenv(kLoadCaseVariable) ? std::getenv(kLoadCaseVariable) : "";
    if (kind == "reload")
        readSetting(); // the store made with no file; the write below reloads it
    if (!writeLargeConfigFile()) {
        VeyrTest::answerParent("no file written");
        return;
    }
    if (kind == "reload")
        std::this_thread::sleep_for(std::chrono::milliseconds(600)); // a write's reload is due
    const long long plain = VeyrTest::timeAFork().took;
    std::atomic<bool> started{false};
    std::atomic<bool> loaded{false};
    std::thread loader([&] {
        started = true;
        if (kind == "reload")
            writeFirstSetting();
        else
            readSetting();
        loaded = true;
    });
    while (!started)
        std::this_thread::yield();
    // The fork comes well inside the load.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const VeyrTest::TimedFork fork = VeyrTest::timeAFork();
    const bool stillLoading = !loaded;
    loader.join();
    VeyrTest::answerParent(VeyrTest::forkAgainstAPlainOne(fork, plain) +
                           (stillLoading ? ", while the load ran" : ", after the load"));
}

// Pins a fork's preparation that took the store's creation and last-load locks, which are held
// across the file's load: a fork waited until a long load was over.
TEST(ConfigFork, AForkDuringALongLoadDoesNotWaitForIt)
{
    for (const char* kind : {"first", "reload"}) {
        VeyrTest::ChildProcess process("ForkDuringALongLoad", {std::string(kLoadCaseVariable) + "=" + kind});
        EXPECT_EQ(answerOrKill(process, 120000),
                  "exit 0, fork took under 100 ms more than a plain fork, while the load ran")
            << kind;
        EXPECT_EQ(process.wait(), 0) << kind;
    }
}

} // namespace
