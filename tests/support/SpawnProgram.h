// Starts one of the build's programs as a process of its own with posix_spawn (no fork in a
// threaded test), with our environment.
#pragma once

#include <spawn.h>
#include <string>
#include <sys/types.h>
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

} // namespace VeyrTest
