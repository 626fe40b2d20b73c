// Starts one of the build's programs as a process of its own with posix_spawn (no fork in a
// threaded test), with our environment.
#pragma once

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

// Sends the signal to a program started above and reaps it: its wait status, or -1 when it had
// not ended within `grace` and was killed. pid becomes -1; a pid of 0 or less does nothing.
inline int endProgram(pid_t& pid, int signal, std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return -1;
    ::kill(pid, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
    return -1;
}

} // namespace VeyrTest
