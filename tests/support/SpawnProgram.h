// Starts one of the build's programs as a process of its own with posix_spawn (no fork in a
// threaded test), with our environment.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace VeyrTest {

// `args` starts with the program's path. The process id, or -1 when it could not start.
inline pid_t spawnProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Waits for a process of ours to end without reaping it: until reaped, its id stays its own, so
// that what carries the id (SimLeftovers.h) is still the dead process's and no other's.
inline bool endedUnreaped(pid_t pid, bool block)
{
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) != 0
           && errno == EINTR) {
    }
    return rc == 0 && info.si_pid == pid;
}

// Sends the signal to a program started above and reaps it: its wait status, or -1 when it had
// not ended within `grace` and was killed. pid becomes -1; a pid of 0 or less does nothing.
// `whileDead`, when given, gets the id once the process has ended and before it is reaped: to
// remove what it made and could not remove itself (removeSimLeftovers).
inline int endProgram(pid_t& pid, int signal, std::chrono::milliseconds grace, void (*whileDead)(pid_t) = nullptr)
{
    if (pid <= 0)
        return -1;
    ::kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    bool ended = false;
    while (!(ended = endedUnreaped(pid, false)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) {
        ::kill(pid, SIGKILL);
        endedUnreaped(pid, true);
    }
    if (whileDead)
        whileDead(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return ended ? status : -1;
}

} // namespace VeyrTest
