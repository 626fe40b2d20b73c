// The log around a fork() of the application's: a fork beside a thread whose line waits for
// standard output, a fork from inside a sink's receive() (on a line of its own, and on the one the
// lifecycle manager logs while it is made), and a child's own lines reaching the
// collector. Each case runs in a process of its own (support/ChildProcess.h), started with the
// log settings it needs, since the logger reads them once per process.
#include "LogChildChecks.h"

#include "common/AppLifecycleManager.h"
#include "common/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Veyr;
using VeyrTest::answerOrKill;
using VeyrTest::awaitChild;
using VeyrTest::Collector;

namespace {

// A thread's line is held up by a standard output that no one reads, while the main thread
// forks.
VEYR_CHILD_MAIN(ForkBesideALineWaitingForStdout)
{
    VeyrTest::answerForkBesideAThreadWaitingForStdout(
        [] { Log(LogLevel::Debug) << "a line standard output takes only once it drains"; });
}

// Pins a fork's preparation that took the console lock, which a thread writing a line to
// standard output holds across the write: a full pipe behind standard output held up every
// fork() of the application until it drained.
TEST(LogFork, AForkBesideALineWaitingForStandardOutputDoesNotWaitForIt)
{
    VeyrTest::ChildProcess process("ForkBesideALineWaitingForStdout", {"VEYR_LOG_WRITE_TO_STDOUT=true"});
    EXPECT_EQ(answerOrKill(process, 60000), "exit 0, fork took under 100 ms more than a plain fork");
    EXPECT_EQ(process.wait(), 0);
}

// What a process logs first (its logger's first line and its configuration store's report)
// has reached the collector, so that none of its threads is busy when it forks: under
// AddressSanitizer (clang 14's, which takes none of its allocator's locks around a fork) a
// child forked while one allocated can hang as soon as a thread of its own starts, and a
// child's first line starts its connection's.
const std::vector<std::string> kFirstLines = {"_MNew log client ", "_MLoading config at "};

// Waits for the test's line on standard input, which comes once the collector has the first
// lines.
void awaitGo()
{
    std::string command;
    std::getline(std::cin, command);
}

VEYR_CHILD_MAIN(ForkInsideASink)
{
    Log(LogLevel::Debug) << "the logger, made before the sink";
    awaitGo();
    VeyrTest::ForkingSink sink;
    // Bounded by the parent test, which kills this process when no answer comes.
    Log(LogLevel::Debug) << "fork now";
    if (sink.forked() == 0) {
        Log(LogLevel::Debug) << "the child's own line " << ::getpid();
        ::_exit(sink.received("the child's own line") ? 0 : 5);
    }
    const std::string child = sink.forked() < 0 ? "no fork" : awaitChild(sink.forked(), std::chrono::seconds(20));
    VeyrTest::answerParent("fork returned, child " + child);
}

// Pins a fork's preparation that took the sink's lock, which the thread calling receive()
// already holds: a sink that forked (a crash reporter, say) never saw the fork return.
TEST(LogFork, ASinkThatForksInReceiveSeesTheForkReturnAndItsChildLogs)
{
    Collector collector;
    VeyrTest::ChildProcess process("ForkInsideASink", {collector.portSetting()});
    EXPECT_EQ(collector.missingAfter(kFirstLines), "");
    process.send("go");
    EXPECT_EQ(answerOrKill(process, 30000), "fork returned, child exit 0");
    EXPECT_EQ(process.wait(), 0);
}

// The sink forks on the line the lifecycle manager logs as it is made, on the thread making it.
VEYR_CHILD_MAIN(SinkForksOnAManagersFirstLine)
{
    VeyrTest::ForkingSink sink({}, "ALM booting");
    Log(LogLevel::Debug) << "the logger, made before the manager";
    if (!sink.awaitLoadReport()) {
        VeyrTest::answerParent("no load report");
        return;
    }
    // Bounded by the parent test, which kills this process when no answer comes.
    const auto manager = AppLifecycleManager::getOrMakePartialALM();
    if (sink.forked() == 0) {
        Log(LogLevel::Debug) << "the child's own line " << ::getpid();
        ::_exit(sink.received("the child's own line") && manager ? 0 : 5);
    }
    const std::string child = sink.forked() < 0 ? "no fork" : awaitChild(sink.forked(), std::chrono::seconds(20));
    VeyrTest::answerParent("fork returned, child " + child);
}

// Pins a fork's preparation that took the lifecycle manager's lock, which its making held
// across its first line: a sink that forked on that line waited for the lock for good.
TEST(LogFork, ASinkThatForksOnTheLifecycleManagersFirstLineSeesTheForkReturn)
{
    VeyrTest::ChildProcess process("SinkForksOnAManagersFirstLine");
    EXPECT_EQ(answerOrKill(process, 30000), "fork returned, child exit 0");
    EXPECT_EQ(process.wait(), 0);
}

// Logs, forks, and logs again; the child logs its line and then waits to be ended. Answers the
// child's process id, and ends the child when told to by a line on standard input.
VEYR_CHILD_MAIN(ChildLogsToTheCollector)
{
    Log(LogLevel::Debug) << "parent before the fork";
    awaitGo();
    const pid_t pid = ::fork();
    if (pid == 0) {
        Log(LogLevel::Debug) << "child line " << ::getpid();
        for (;;)
            ::pause();
    }
    Log(LogLevel::Debug) << "parent after the fork";
    VeyrTest::answerParent(pid < 0 ? std::string("no fork") : std::to_string(pid));
    awaitGo();
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Pins a child that wrote its lines into its parent's ZeroMQ socket, whose context's I/O thread
// the child does not have: the collector got the parent's lines and none of the child's.
TEST(LogFork, TheCollectorReceivesAForkedChildsLines)
{
    Collector collector;
    VeyrTest::ChildProcess process("ChildLogsToTheCollector", {collector.portSetting()});
    std::vector<std::string> first = kFirstLines;
    first.push_back("_Mparent before the fork");
    EXPECT_EQ(collector.missingAfter(first), "");
    process.send("go");
    const std::string child = answerOrKill(process, 30000);
    ASSERT_FALSE(child.empty());
    ASSERT_NE(child, "no fork");
    EXPECT_EQ(collector.missingAfter({"_Mparent after the fork", "_Mchild line " + child}), "");
    process.send("done");
    EXPECT_EQ(process.wait(), 0);
}

} // namespace
