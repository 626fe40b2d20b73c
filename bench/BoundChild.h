// A helper program of a benchmark, started as a child that ends with the benchmark process. A
// benchmark that stops abruptly (a failed check inside the benchmark library, a signal) runs no
// destructor, and its child would go on holding its socket, its shared memory and a core.
#pragma once

#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace VeyrBench {

// args[0] is the program's path; the child gets this process's environment. Returns the child's
// pid, or -1 when no child could be made. A child that cannot run the program exits with 127.
inline pid_t startBoundChild(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The benchmark process has threads: nothing but async-signal-safe calls until exec.
        // The signal follows the death of the thread that forked, which is the benchmarks' own.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace VeyrBench
