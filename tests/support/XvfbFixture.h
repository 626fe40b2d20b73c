// A real X server for the window tests: Xvfb on the display number the test process keeps for
// its servers, which DISPLAY names from before the first test on. No window manager runs on it.
#pragma once

#include "support/ProgramEnv.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace VeyrTest {

namespace XvfbDetail {

// One display number per test process, named in DISPLAY before any test runs and kept while the
// process lives: each test's server starts on it, so DISPLAY never changes once the library's
// threads (the log's ZeroMQ threads, Mesa's) may read the environment. Derived from the process
// id, far above the low numbers that servers choosing their own take, so two live test
// processes share none (below 58,000 process ids; X takes numbers up to 59,535).
inline int displayNumber()
{
    static const int number = 1000 + static_cast<int>(::getpid() % 58000);
    return number;
}

inline std::string displayName() { return ":" + std::to_string(displayNumber()); }

inline const bool displayNameSet = programEnvironment("DISPLAY", displayName().c_str());

} // namespace XvfbDetail

// Started by its constructor, stopped (by its own pid) by its destructor. ok() is false, with
// the reason in error(), when the server could not start; the tests then fail, never skip.
class XvfbServer {
public:
    // extraArguments go to Xvfb after the fixed ones (an extension turned off, say). DISPLAY
    // names the server only while it runs: between two tests it names no server.
    explicit XvfbServer(const std::vector<std::string>& extraArguments = {})
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        // Xvfb writes the display number it chose, then a line feed, to this descriptor once
        // it accepts connections; a descriptor other than the pipe's own keeps dup2 effective.
        const int childFd = fds[1] == 3 ? 4 : 3;
        const std::string fdText = std::to_string(childFd);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // -terminate: the server ends when its last client goes. This object's own connection
        // is that last client, so a test process that dies before stopping the server by its
        // pid takes the server with it.
        const std::string name = XvfbDetail::displayName();
        std::vector<const char*> argv = {"Xvfb", name.c_str(), "-displayfd", fdText.c_str(), "-screen", "0", "1280x1024x24",
                                         "-nolisten", "tcp", "-terminate"};
        for (const std::string& argument : extraArguments)
            argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            error_ = "cannot start Xvfb: " + std::to_string(rc);
            return;
        }
        std::string number;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (number.empty() || number.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char c;
            const ssize_t n = read(fds[0], &c, 1);
            if (n == 1)
                number += c;
            else if (n == 0 || errno != EINTR)
                break;
        }
        close(fds[0]);
        if (number.size() < 2 || number.back() != '\n') {
            error_ = "Xvfb did not report its display number";
            return;
        }
        number.pop_back();
        display_ = ":" + number;
        const char* named = std::getenv("DISPLAY");
        if (!named || display_ != named) {
            error_ = "DISPLAY names " + std::string(named ? named : "nothing") + ", not the test's server " + display_;
            return;
        }
        // Before any connection, as Xlib asks of a process that uses it from several threads.
        XInitThreads();
        keepAlive_ = XOpenDisplay(nullptr);
        if (keepAlive_ == nullptr)
            error_ = "cannot connect to Xvfb on " + display_;
    }

    ~XvfbServer() { stop(SIGTERM); }

    // Ends the server by that signal (SIGKILL: as a server that dies) and waits for it; its
    // clients other than this object lose their connection. Once only; later calls do nothing.
    void stop(int signal)
    {
        if (keepAlive_ != nullptr)
            XCloseDisplay(keepAlive_);
        keepAlive_ = nullptr;
        if (pid_ > 0) {
            kill(pid_, signal);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            // The number is this process's: what a server on it left behind (its socket file
            // stays at times) goes with it.
            if (!display_.empty()) {
                ::unlink(("/tmp/.X11-unix/X" + display_.substr(1)).c_str());
                ::unlink(("/tmp/.X" + display_.substr(1) + "-lock").c_str());
            }
        }
    }

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return keepAlive_ != nullptr; }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    Display* keepAlive_ = nullptr;
    std::string display_;
    std::string error_;
};

// A fresh server for every test, so that no atom, window or pointer position carries over.
// It starts in the constructor and stops in the destructor, after the derived fixture's
// members (windows, displays) are gone: Xlib ends the process when a connection loses its
// server. A test whose server cannot start fails in SetUp.
class XvfbFixture : public ::testing::Test {
protected:
    explicit XvfbFixture(const std::vector<std::string>& extraArguments = {})
        : server_(std::make_unique<XvfbServer>(extraArguments))
    {
    }

    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    const XvfbServer& server() const { return *server_; }

private:
    std::unique_ptr<XvfbServer> server_;
};

} // namespace VeyrTest
