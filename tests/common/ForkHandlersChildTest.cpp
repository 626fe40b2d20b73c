// A child forked while another thread adds fork handlers can add its own. Not under the threads
// label: under ThreadSanitizer the children of a process forked while another thread allocates
// report that thread as leaked, and some hang in the sanitizer's runtime.
// ctest-labels: unit
#include "common/ForkHandlers.h"

#include "support/ChildProcess.h"
#include "support/SanitizerForkHang.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Veyr;

namespace {

void nothing() {}

} // namespace

// Forks again and again, each time while another thread is adding handlers in a burst; each child
// adds handlers of its own, as a child's first log line does. Answers how many children ended, of
// those that did not hang inside AddressSanitizer's runtime: the registrant allocates, and the
// sanitizer's allocator locks are not its own to keep across a fork (support/SanitizerForkHang.h).
VEYR_CHILD_MAIN(ForkWhileAnotherThreadAddsHandlers)
{
    constexpr int kForks = 60;
    std::atomic<int> round{0};
    std::atomic<int> bursting{0};
    std::atomic<bool> done{false};
    // Alive until the last fork has been taken: a child must not see it ended and unjoined.
    std::thread registrant([&] {
        for (int r = 1; r <= kForks; ++r) {
            while (round < r)
                std::this_thread::yield();
            bursting = r;
            for (int i = 0; i < 2000; ++i)
                addForkHandlers(ForkRank::Config, {nothing, nothing, nothing});
        }
        while (!done)
            std::this_thread::yield();
    });
    int ended = 0;
    int counted = 0;
    for (int i = 0; i < kForks; ++i) {
        round = i + 1;
        while (bursting < i + 1)
            std::this_thread::yield();
        const pid_t child = ::fork();
        if (child == 0) {
            addForkHandlers(ForkRank::Log, {nothing, nothing, nothing});
            ::_exit(0);
        }
        if (child < 0)
            break;
        int status = -1;
        for (int waited = 0; waited < 10000 && ::waitpid(child, &status, WNOHANG) == 0; ++waited)
            ::usleep(1000);
        if (status == -1) {
            const bool sanitizer = VeyrTest::hungInSanitizerRuntime(child);
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            counted += !sanitizer;
            continue;
        }
        ++counted;
        ended += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    round = kForks;
    done = true;
    registrant.join();
    VeyrTest::answerParent(std::to_string(ended) + " of " + std::to_string(counted));
}

// Pins a fork taken while another thread held the registrants' lock: the child inherited it
// taken, by a thread it does not have, and its first addition of handlers hung for good.
TEST(ForkHandlers, AChildAddsHandlersWhateverAnotherThreadWasDoingAtTheFork)
{
    VeyrTest::ChildProcess process("ForkWhileAnotherThreadAddsHandlers");
    const std::string answer = process.answer(300000);
    int ended = -1;
    int counted = -1;
    ASSERT_EQ(std::sscanf(answer.c_str(), "%d of %d", &ended, &counted), 2) << answer;
    EXPECT_EQ(ended, counted);
    // Most children do not fork beside an allocation: the hangs excused are few.
    EXPECT_GE(counted, 40) << answer;
    EXPECT_EQ(process.wait(), 0);
}
