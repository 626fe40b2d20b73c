// Runs a registered child function of this test binary as a fresh process (posix_spawn, no
// fork of a threaded test), optionally through another path to the binary and from another
// directory, and collects what it writes to its standard output.
#pragma once

#include "support/ChildMain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace VeyrTest {

struct SpawnedOutput {
    int exitCode = -1; // 1000 + signal when a signal ended it
    std::string out;
};

// The real file of this test binary.
inline std::string selfExecutable()
{
    char exe[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) < 0)
        ADD_FAILURE() << "readlink failed";
    return exe;
}

// program: the path the child is started through (relative paths to `directory`), empty for
// this binary's own path; directory: the child's working directory, empty for ours.
inline SpawnedOutput spawnSelf(const char* childMain, const std::string& program = "", const std::string& directory = "")
{
    SpawnedOutput result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return result;
    }
    const std::string path = program.empty() ? selfExecutable() : program;
    const std::string argument = childMainArgument(childMain);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn failed: " << rc;
        ::close(out[0]);
        return result;
    }
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n > 0)
            result.out.append(chunk, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

// How often the text occurs in the output.
inline size_t occurrences(const std::string& haystack, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

} // namespace VeyrTest
