// A registered child function of this test binary, started as a process of its own with
// posix_spawn (no fork in a threaded test). The child reads commands on its standard input and
// writes one line per answer to descriptor 3, away from anything the log prints.
#pragma once

#include "support/ChildMain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace VeyrTest {

constexpr int kChildAnswerFd = 3;

class ChildProcess {
public:
    // extraEnvironment: "NAME=value" entries added to ours.
    explicit ChildProcess(const char* childMain, const std::vector<std::string>& extraEnvironment = {})
    {
        int commands[2];
        int answers[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        char exe[PATH_MAX] = {};
        if (::readlink("/proc/self/exe", exe, sizeof exe - 1) < 0)
            ADD_FAILURE() << "readlink failed";
        const std::string argument = childMainArgument(childMain);
        std::vector<std::string> environment = extraEnvironment;
        for (char** e = environ; *e; ++e)
            environment.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        char* argv[] = {exe, const_cast<char*>(argument.c_str()), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, commands[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, answers[1], kChildAnswerFd);
        const int rc = ::posix_spawn(&pid_, exe, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(commands[0]);
        ::close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn failed: " << rc;
            pid_ = -1;
        }
    }

    ~ChildProcess() { wait(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(commands_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next answer line, without its line feed; empty when none came in time.
    std::string answer(int timeoutMs = 30000)
    {
        for (;;) {
            auto end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            pollfd p{answers_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1)
                return "";
            char chunk[256];
            ssize_t n = ::read(answers_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Closes the child's input (its signal to finish) and waits: the exit code, or 1000 plus
    // the signal that ended it.
    int wait()
    {
        if (commands_ >= 0)
            ::close(commands_);
        commands_ = -1;
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        }
        if (answers_ >= 0)
            ::close(answers_);
        answers_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    int status_ = -1;
    std::string buffered_;
};

// In the child: one answer line to the parent.
inline void answerParent(const std::string& line)
{
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(kChildAnswerFd, text.data(), text.size());
}

} // namespace VeyrTest
