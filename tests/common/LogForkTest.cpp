// The log around a fork() of the application's: a fork beside a thread whose line waits for
// standard output, a fork from inside a sink's receive(), and a child's own lines reaching the
// collector. Each case runs in a process of its own (support/ChildProcess.h), started with the
// log settings it needs, since the logger reads them once per process.
#include "common/Log.h"
#include "common/ZmqSocket.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Veyr;

namespace {

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The child's exit status as text ("exit <n>", "signal <n>"), or "hung" when it had not ended
// after the time given (it is then killed and reaped).
std::string awaitChild(pid_t child, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "hung";
        }
        ::usleep(2000);
    }
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// The process's answer, or empty; a process that gave none in time is killed, so that a fork
// that never returned does not keep the test waiting for it.
std::string answerOrKill(VeyrTest::ChildProcess& process, int timeoutMs)
{
    std::string answer = process.answer(timeoutMs);
    if (answer.empty() && process.pid() > 0)
        ::kill(process.pid(), SIGKILL);
    return answer;
}

// Standard output becomes a pipe filled to the brim, which a thread drains only after drainAfter:
// until then every write to it waits.
class FullStdout {
public:
    explicit FullStdout(std::chrono::milliseconds drainAfter)
    {
        std::fflush(stdout);
        if (::pipe2(pipe_, O_CLOEXEC) != 0 || (saved_ = ::dup(STDOUT_FILENO)) < 0 ||
            ::dup2(pipe_[1], STDOUT_FILENO) < 0) {
            VeyrTest::answerParent("no pipe");
            std::_Exit(3);
        }
        drainAfter_ = drainAfter;
    }

    void fill()
    {
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
        char block[4096] = {};
        while (::write(STDOUT_FILENO, block, sizeof block) > 0) {
        }
        while (::write(STDOUT_FILENO, block, 1) > 0) {
        }
        ::fcntl(STDOUT_FILENO, F_SETFL, flags);
        drainer_ = std::thread([this] {
            std::this_thread::sleep_for(drainAfter_);
            char chunk[4096];
            while (::read(pipe_[0], chunk, sizeof chunk) > 0) {
            }
        });
    }

    // Puts standard output back, which ends the drain once every writer has let go of the pipe.
    ~FullStdout()
    {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(pipe_[1]);
        if (drainer_.joinable())
            drainer_.join();
        ::close(pipe_[0]);
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    std::chrono::milliseconds drainAfter_{};
    std::thread drainer_;
};

// The time one fork() takes, its child ending at once.
long long millisecondsOfAFork()
{
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    const long long took = millisecondsSince(start);
    if (pid > 0)
        awaitChild(pid, std::chrono::seconds(30));
    return took;
}

// A thread's line is held up by a standard output that no one reads, while the main thread
// forks. Answers whether the fork took under 100 ms more than a fork of this process takes
// without the waiting line (a sanitizer's shadow memory on a busy machine can make any fork
// slow), or how long it took.
VEYR_CHILD_MAIN(ForkBesideALineWaitingForStdout)
{
    Log(LogLevel::Debug) << "the logger, made while standard output still drains";
    const long long plain = millisecondsOfAFork();
    std::atomic<bool> logging{false};
    std::thread writer;
    long long took = -1;
    std::string child;
    {
        FullStdout full(std::chrono::seconds(3));
        full.fill();
        writer = std::thread([&] {
            logging = true;
            Log(LogLevel::Debug) << "a line standard output takes only once it drains";
        });
        while (!logging)
            std::this_thread::yield();
        // Gives the line time to reach the write that waits; the bound below is on the fork alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(0);
        took = millisecondsSince(start);
        child = pid < 0 ? "no fork" : awaitChild(pid, std::chrono::seconds(30));
        writer.join();
    }
    VeyrTest::answerParent(child + ", fork took " +
                           (took < plain + 100 ? std::string("under 100 ms more than a plain fork")
                                               : std::to_string(took) + " ms (a plain fork " + std::to_string(plain) + " ms)"));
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

// A bound PULL socket on a free port of the loopback interface, playing the log's collector.
class Collector {
public:
    Collector() : pull_("tcp://127.0.0.1:*")
    {
        const std::string endpoint = pull_.getLastEndpoint();
        port_ = endpoint.substr(endpoint.rfind(':') + 1);
    }

    std::string portSetting() const { return "VEYR_LOG_SEND_PORT=" + port_; }

    // Receives until a line holding each of the texts has come, or the time-out passed; answers
    // the texts that never came, joined by " | ".
    std::string missingAfter(std::vector<std::string> texts, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        const auto end = Clock::now() + limit;
        while (!texts.empty() && Clock::now() < end) {
            auto bytes = pull_.pollAndRecv(200);
            if (!bytes)
                continue;
            const std::string line(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            for (auto text = texts.begin(); text != texts.end(); ++text) {
                if (line.find(*text) != std::string::npos) {
                    texts.erase(text);
                    break;
                }
            }
        }
        std::string missing;
        for (const auto& text : texts)
            missing += (missing.empty() ? "" : " | ") + text;
        return missing;
    }

private:
    ZmqPullSocket pull_;
    std::string port_;
};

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

// Forks inside receive() when it is given the line that asks for it. In the child the fork
// returns inside receive() too; the child logs once receive() has returned, and ends with 0
// when its line came through the whole send, this sink included.
class ForkingSink : public LogSink {
public:
    ~ForkingSink() { stopReceiving(); }

    void receive(LogLevel, std::chrono::system_clock::time_point, const std::string& message) override
    {
        if (message.rfind("the child's own line", 0) == 0)
            childLineReceived_ = true;
        if (message == "fork now")
            forked_ = ::fork();
    }

    // -1: no fork; 0: in the child.
    pid_t forked() const { return forked_; }
    bool childLineReceived() const { return childLineReceived_; }

private:
    pid_t forked_ = -1;
    bool childLineReceived_ = false;
};

VEYR_CHILD_MAIN(ForkInsideASink)
{
    Log(LogLevel::Debug) << "the logger, made before the sink";
    awaitGo();
    ForkingSink sink;
    // Bounded by the parent test, which kills this process when no answer comes.
    Log(LogLevel::Debug) << "fork now";
    if (sink.forked() == 0) {
        Log(LogLevel::Debug) << "the child's own line " << ::getpid();
        ::_exit(sink.childLineReceived() ? 0 : 5);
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
