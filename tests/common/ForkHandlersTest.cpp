// The handlers run around a fork: ranks in order before it, in reverse after it, and a fork never
// waits for a thread that is adding handlers.
// ctest-labels: unit threads
#include "common/ForkHandlers.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Veyr;

namespace {

// What the handlers ran, one letter each (a rank's prepare in lower case, its parent or child
// handler in upper case); written by the forking thread alone.
char ran[32];
size_t ranCount = 0;

void note(char letter)
{
    if (ranCount < sizeof ran)
        ran[ranCount++] = letter;
}

template <char Letter>
void noteIt()
{
    note(Letter);
}

// Held by a thread while it adds handlers; the first rank's prepare waits for it.
std::mutex heldWhileRegistering;
std::atomic<bool> preparing{false};

void takeTheRegistrantsLock()
{
    note('h');
    preparing = true;
    heldWhileRegistering.lock();
}

void releaseTheRegistrantsLock()
{
    note('H');
    heldWhileRegistering.unlock();
}

// Forks; the child writes what it ran to the parent's answers and ends, this process answers
// what it ran after the child ended.
void forkAndAnswer(const char* which)
{
    ranCount = 0;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls: the process forked with another thread.
        char line[64] = "child ";
        size_t length = 6;
        for (size_t i = 0; i < ranCount && length < sizeof line - 1; ++i)
            line[length++] = ran[i];
        line[length++] = '\n';
        [[maybe_unused]] ssize_t n = ::write(VeyrTest::kChildAnswerFd, line, length);
        ::_exit(0);
    }
    if (child < 0) {
        VeyrTest::answerParent("fork failed");
        return;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    VeyrTest::answerParent(std::string(which) + " " + std::string(ran, ranCount));
}

} // namespace

// Forks while another thread, holding a lock the first rank's prepare takes, adds handlers.
VEYR_CHILD_MAIN(ForkWhileRegistering)
{
    addForkHandlers(ForkRank::Handles, {takeTheRegistrantsLock, releaseTheRegistrantsLock, releaseTheRegistrantsLock});
    addForkHandlers(ForkRank::Log, {noteIt<'l'>, noteIt<'L'>, noteIt<'L'>});
    std::atomic<bool> holding{false};
    std::thread registrant([&] {
        std::lock_guard<std::mutex> lock(heldWhileRegistering);
        holding = true;
        // The fork has begun: its first prepare handler now waits for this lock.
        while (!preparing)
            std::this_thread::yield();
        addForkHandlers(ForkRank::Config, {noteIt<'c'>, noteIt<'C'>, noteIt<'C'>});
    });
    while (!holding)
        std::this_thread::yield();
    forkAndAnswer("parent");
    registrant.join();
    forkAndAnswer("parent");
}

// Pins a fork that held the registry's lock while its prepare handlers waited, so that a thread
// adding handlers under a lock one of them takes hung with it (a logger made under the partial
// lifecycle manager's lock).
TEST(ForkHandlers, RunInRankOrderAndNeverWaitForAThreadAddingHandlers)
{
    VeyrTest::ChildProcess process("ForkWhileRegistering");
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) {
        std::string line = process.answer(20000);
        if (line.empty())
            break;
        lines.push_back(line);
    }
    if (lines.size() < 4)
        ::kill(process.pid(), SIGKILL);
    // Handlers added while a fork runs take effect from the next one: the first fork runs none
    // of the third rank's, the second all of them.
    const std::vector<std::string> expected = {"child hlLH", "parent hlLH", "child hclLCH", "parent hclLCH"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(process.wait(), 0);
}

