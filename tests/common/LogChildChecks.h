// What the log's and the configuration store's fork tests share: a child's end awaited with a
// bound, a standard output that no one reads for a while, the time of a plain fork, and a
// collector that receives a process's lines.
#pragma once

#include "common/Log.h"
#include "common/ZmqSocket.h"

#include "support/ChildProcess.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace VeyrTest {

using Clock = std::chrono::steady_clock;

inline long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The child's exit status as text ("exit <n>", "signal <n>"), or "hung" when it had not ended
// after the time given (it is then killed and reaped).
inline std::string awaitChild(pid_t child, std::chrono::seconds limit)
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
inline std::string answerOrKill(ChildProcess& process, int timeoutMs)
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
            answerParent("no pipe");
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

// Runs each thread's calls, all threads released at once; false when the case has none.
inline bool runAtOnce(const std::vector<std::vector<std::function<void()>>>& calls)
{
    if (calls.empty())
        return false;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto& ofThread : calls) {
        threads.emplace_back([&go, &ofThread] {
            while (!go)
                std::this_thread::yield();
            for (const auto& call : ofThread)
                call();
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    return true;
}

// One fork() timed, its child ending at once: how long it took, and the child's end.
struct TimedFork {
    long long took = -1;
    std::string child;
};

inline TimedFork timeAFork()
{
    TimedFork fork;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    fork.took = millisecondsSince(start);
    fork.child = pid < 0 ? "no fork" : awaitChild(pid, std::chrono::seconds(30));
    return fork;
}

// The fork's child and time against a plain fork's of the same process, which a sanitizer's
// shadow memory on a busy machine can make slow: "exit 0, fork took under 100 ms more than a
// plain fork" when it held.
inline std::string forkAgainstAPlainOne(const TimedFork& fork, long long plain)
{
    return fork.child + ", fork took " +
           (fork.took < plain + 100 ? std::string("under 100 ms more than a plain fork")
                                    : std::to_string(fork.took) + " ms (a plain fork " + std::to_string(plain) + " ms)");
}

// Another thread's work is held up by a standard output that no one reads for 3 s, while this
// thread forks; the logger (and the configuration store it reads) is made first, while standard
// output still drains. Answers forkAgainstAPlainOne's text to the test.
inline void answerForkBesideAThreadWaitingForStdout(void (*work)())
{
    Veyr::Log(Veyr::LogLevel::Debug) << "the logger, made while standard output still drains";
    const long long plain = timeAFork().took;
    std::atomic<bool> working{false};
    std::thread worker;
    TimedFork fork;
    {
        FullStdout full(std::chrono::seconds(3));
        full.fill();
        worker = std::thread([&] {
            working = true;
            work();
        });
        while (!working)
            std::this_thread::yield();
        // Gives the work time to reach the write that waits; the bound is on the fork alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fork = timeAFork();
        worker.join();
    }
    answerParent(forkAgainstAPlainOne(fork, plain));
}

// Forks inside receive() when it is given the line forkOn, once beforeFork (when given) has run.
// In the child the fork returns inside receive() too; the child's own lines, logged once
// receive() has returned, come through the whole send, this sink included.
class ForkingSink : public Veyr::LogSink {
public:
    explicit ForkingSink(std::function<void()> beforeFork = {}, std::string forkOn = "fork now")
        : beforeFork_(std::move(beforeFork)), forkOn_(std::move(forkOn))
    {
    }
    ~ForkingSink() { stopReceiving(); }

    void receive(Veyr::LogLevel, std::chrono::system_clock::time_point, const std::string& message) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(message);
        }
        if (message != forkOn_)
            return;
        if (beforeFork_)
            beforeFork_();
        forked_ = ::fork();
    }

    // -1: no fork; 0: in the child.
    pid_t forked() const { return forked_; }

    // Whether a line starting with the text has come.
    bool received(const std::string& start) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.rfind(start, 0) == 0)
                return true;
        return false;
    }

    // Waits, with a bound, until the configuration store's load report has come, which the
    // logger's making brings about: no thread of the store's is then at work when the process
    // forks.
    bool awaitLoadReport() const
    {
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (!received("Loading config at ")) {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::function<void()> beforeFork_;
    std::string forkOn_;
    pid_t forked_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A bound PULL socket on a free port of the loopback interface, playing the log's collector.
class Collector {
public:
    Collector() : pull_("tcp://127.0.0.1:*")
    {
        const std::string endpoint = pull_.getLastEndpoint();
        port_ = endpoint.substr(endpoint.rfind(':') + 1);
    }

    // The next line received (the whole wire line), or empty when none came in time.
    std::string nextLine(std::chrono::seconds limit)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (auto bytes = pull_.pollAndRecv(200))
                return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        }
        return std::string();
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
    Veyr::ZmqPullSocket pull_;
    std::string port_;
};

} // namespace VeyrTest
