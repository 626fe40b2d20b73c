// ctest-labels: slow
// A process that forks while another thread makes the library's first call: each child reads a
// setting and logs a line, whatever the first call was doing when the process forked. Each
// round starts a process of its own (support/ChildProcess.h), in which nothing of the library
// has been made yet.
#include "support/ChildProcess.h"
#include "support/SanitizerForkHang.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kFirstCallVariable[] = "VEYR_TEST_FIRST_CALL";

// The first calls raced, each making its own share of what the library makes at first use.
void firstCall(const std::string& kind)
{
    if (kind == "config") {
        int value = 0;
        veyr_Config_getValue_int("LOG_LISTEN_PORT", &value);
    } else if (kind == "log") {
        veyr_logText(Veyr_LogLevel_Debug, "the first call's line");
    } else if (kind == "headset") {
        // No service runs: the creation fails, after making what it makes on its way.
        Veyr_Headset headset = nullptr;
        if (veyr_createHeadset(static_cast<Veyr_ClientCapabilities>(0), &headset) == Veyr_ErrorCode_None)
            veyr_Headset_destroy(headset);
    }
}

// In the child: only the C interface and _exit.
[[noreturn]] void childBody()
{
    int value = 0;
    if (veyr_Config_getValue_int("LOG_SEND_PORT", &value) != Veyr_ErrorCode_None)
        ::_exit(10);
    if (veyr_logText(Veyr_LogLevel_Debug, "a forked child's line") != Veyr_ErrorCode_None)
        ::_exit(11);
    ::_exit(0);
}

// Forks back to back while another thread makes its first call, then waits for the children:
// answers "<hung> hung, <failed> failed of <forks>", leaving out the children that hung in
// AddressSanitizer's runtime (support/SanitizerForkHang.h).
VEYR_CHILD_MAIN(ForkDuringTheFirstCall)
{
    const char* kind = std::getenv(kFirstCallVariable);
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread first([&] {
        while (!go)
            std::this_thread::yield();
        firstCall(kind ? kind : "");
        done = true;
    });
    constexpr int kMostForks = 200;
    std::vector<pid_t> children;
    go = true;
    while (!done && children.size() < kMostForks) {
        const pid_t child = ::fork();
        if (child == 0)
            childBody();
        if (child < 0)
            break;
        children.push_back(child);
    }
    first.join();

    // A child that has not ended by now never will: it waits for a construction that no thread
    // of its own runs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int hung = 0;
    int sanitizerHung = 0;
    int failed = 0;
    for (pid_t child : children) {
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
            ::usleep(2000);
        if (::waitpid(child, &status, WNOHANG) == 0) {
            const bool sanitizer = VeyrTest::hungInSanitizerRuntime(child);
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            if (sanitizer)
                ++sanitizerHung;
            else
                ++hung;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    VeyrTest::answerParent(std::to_string(hung) + " hung, " + std::to_string(failed) + " failed of " +
                           std::to_string(children.size() - static_cast<size_t>(sanitizerHung)));
}

} // namespace

// Pins a child forked while another thread was inside the making of the configuration store, a
// key's memo, the logger or what they use in turn, left a function-local static "being made"
// that no thread of the child finishes: its first call waited for good, and so did a parent
// waiting for it.
TEST(FirstCallForkTest, AChildForkedDuringTheFirstCallReadsConfigurationAndLogs)
{
    constexpr int kRounds = 4;
    for (const char* kind : {"config", "log", "headset"}) {
        for (int round = 0; round < kRounds; ++round) {
            VeyrTest::ChildProcess process("ForkDuringTheFirstCall", {std::string(kFirstCallVariable) + "=" + kind});
            const std::string answer = process.answer(120000);
            if (answer.empty() && process.pid() > 0)
                ::kill(process.pid(), SIGKILL);
            const auto of = answer.find(" failed of ");
            EXPECT_EQ(answer.substr(0, answer.find(" of ")), "0 hung, 0 failed") << kind << ", round " << round;
            EXPECT_NE(of, std::string::npos);
            if (of != std::string::npos) {
                EXPECT_GT(std::atoi(answer.c_str() + of + 11), 0) << kind << ", round " << round;
            }
            EXPECT_EQ(process.wait(), 0);
        }
    }
}
