// The one way a test changes an environment variable. glibc's setenv and unsetenv rewrite the
// environment that getenv walks without a lock a reader takes, and the library reads its settings
// through getenv on its own threads (the configuration store, the analytics worker, Mesa and the
// validation layer on theirs). A change is therefore made only while the caller is the process's
// only thread; otherwise the test fails, naming the variable and the threads, and the
// environment stays as it was.
#pragma once

#include "support/ProcessThreads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace VeyrTest {

namespace detail {

// Threads the test program's own runtime keeps for the whole process (ThreadSanitizer's
// background thread, started by the first thread the process creates), noted by the test entry
// point before any test runs. They never read the environment.
inline std::vector<pid_t>& runtimeThreads()
{
    static std::vector<pid_t> threads;
    return threads;
}

inline std::vector<pid_t> threadsBut(pid_t self)
{
    std::vector<pid_t> others;
    for (pid_t tid : threadIdsOf()) {
        if (tid == self)
            continue;
        bool runtime = false;
        for (pid_t known : runtimeThreads())
            runtime = runtime || known == tid;
        if (!runtime)
            others.push_back(tid);
    }
    return others;
}

inline std::string threadName(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
    std::string name;
    if (std::FILE* comm = std::fopen(path.c_str(), "r")) {
        char buffer[32] = {};
        if (std::fgets(buffer, sizeof buffer, comm))
            name = buffer;
        std::fclose(comm);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return name;
}

// True when the caller is the only thread. A thread that an object's destructor told to end may
// still be leaving the kernel's list for a moment after the object is gone, so the check waits
// up to a second for the others to be gone before it fails the test.
inline bool onlyThreadFor(const char* name)
{
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<pid_t> others = threadsBut(self);
    while (!others.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        others = threadsBut(self);
    }
    if (others.empty())
        return true;
    std::string listed;
    for (pid_t tid : others)
        listed += " " + std::to_string(tid) + " (" + threadName(tid) + ")";
    ADD_FAILURE() << "The environment variable " << name
                  << " is not changed: another thread runs and may read the environment:" << listed
                  << ". Set it before the first object that starts threads is made, or in a fresh "
                     "process.";
    return false;
}

// Adds the threads not noted yet: threadsBut leaves out the ones already noted, so the list grows
// and a second note keeps what the first one found.
inline void noteRuntimeThreadsNow()
{
    for (pid_t tid : threadsBut(static_cast<pid_t>(::syscall(SYS_gettid))))
        runtimeThreads().push_back(tid);
}

// A forked child has none of its parent's threads: their ids name nothing of the child's.
inline void noteRuntimeThreadsInChild()
{
    runtimeThreads().clear();
    noteRuntimeThreadsNow();
}

} // namespace detail

// Called by the test entry point before any test runs, and again after it started a runtime
// thread of its own; each call adds what it finds. A forked child starts with the forking thread
// alone, but an emulator that runs the program (qemu's user mode) starts a thread of its own in
// it before the child runs: the child notes its threads afresh.
inline void noteRuntimeThreads()
{
    detail::noteRuntimeThreadsNow();
    static const bool inChildren =
        ::pthread_atfork(nullptr, nullptr, detail::noteRuntimeThreadsInChild) == 0;
    (void)inChildren;
}

// Sets name to value, or removes it when value is null. Returns whether the change was made.
inline bool setEnv(const char* name, const char* value)
{
    if (!detail::onlyThreadFor(name))
        return false;
    const int result = value ? ::setenv(name, value, 1) : ::unsetenv(name);
    EXPECT_EQ(result, 0) << name << ": errno " << errno;
    return result == 0;
}

inline bool setEnv(const std::string& name, const std::string& value)
{
    return setEnv(name.c_str(), value.c_str());
}

inline bool unsetEnv(const char* name)
{
    return setEnv(name, nullptr);
}

} // namespace VeyrTest
