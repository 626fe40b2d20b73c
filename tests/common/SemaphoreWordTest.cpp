// ctest-labels: unit threads
// Our own take, wait and post on a named semaphore's count word against glibc's sem_post and
// sem_timedwait in another process (this binary started again), and against the bytes a hostile
// peer may write into the semaphore.
#include "common/SemaphoreWord.h"
#include "common/SyncSignalWait.h"
#include "common/VeyrSyncSignal.h"

#include "MappedSemaphore.h"
#include "SettledLog.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <semaphore.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

constexpr int kInteropRounds = 100000;

int64_t waitDeadlineIn(std::chrono::milliseconds within)
{
    return Details::syncWaitClockNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(within).count();
}

// Runs `work(share)` in `threads` threads that split `total` between them; the sum of their results.
int splitAcrossThreads(int total, int threads, const std::function<int(int)>& work)
{
    std::vector<int> results(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t, share = total / threads + (t < total % threads ? 1 : 0)] {
            results[static_cast<size_t>(t)] = work(share);
        });
    int sum = 0;
    for (int t = 0; t < threads; ++t) {
        running[static_cast<size_t>(t)].join();
        sum += results[static_cast<size_t>(t)];
    }
    return sum;
}

class SemaphoreWordTest : public ::testing::Test {
protected:
    std::string name(const std::string& tag)
    {
        std::string n = "sw" + std::to_string(::getpid()) + tag;
        used_.push_back(shorten(n));
        return n;
    }
    void TearDown() override
    {
        for (const auto& n : used_)
            ::sem_unlink(n.c_str());
    }
    SettledLog log;
    std::vector<std::string> used_;
};

// The glibc side. Commands, one a line, each answered with one line:
//   open <name> / create <name>   sem_open of an existing semaphore, or a new one   -> "ok"
//   post <n> <threads>            n sem_post calls from that many threads            -> the failures
//   wait <n> <threads>            n sem_timedwait calls (10 s each) from that many    -> the takes
//   pingpong <n> <name2>          n rounds: sem_timedwait on the first, sem_post on the second
//                                 -> the rounds done
VEYR_CHILD_MAIN(GlibcSemaphorePeer)
{
    sem_t* first = SEM_FAILED;
    std::string line;
    auto timedWait = [](sem_t* sem) {
        timespec at{};
        ::clock_gettime(CLOCK_REALTIME, &at);
        at.tv_sec += 10;
        int rc;
        while ((rc = ::sem_timedwait(sem, &at)) != 0 && errno == EINTR) {
        }
        return rc == 0;
    };
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "open" || command == "create") {
            std::string semName;
            words >> semName;
            first = command == "open" ? ::sem_open(shorten(semName).c_str(), 0)
                                      : ::sem_open(shorten(semName).c_str(), O_CREAT | O_EXCL, 0600, 0);
            answerParent(first == SEM_FAILED ? std::string("sem_open: ") + std::strerror(errno) : "ok");
        } else if (command == "post" || command == "wait") {
            int rounds = 0;
            int threads = 1;
            words >> rounds >> threads;
            const bool posting = command == "post";
            answerParent(std::to_string(splitAcrossThreads(rounds, threads, [&](int share) {
                int counted = 0;
                for (int i = 0; i < share; ++i)
                    counted += posting ? ::sem_post(first) != 0 : timedWait(first);
                return counted;
            })));
        } else if (command == "pingpong") {
            int rounds = 0;
            std::string secondName;
            words >> rounds >> secondName;
            sem_t* second = ::sem_open(shorten(secondName).c_str(), 0);
            int done = 0;
            while (second != SEM_FAILED && done < rounds && timedWait(first) && ::sem_post(second) == 0)
                ++done;
            answerParent(std::to_string(done));
        }
    }
}

// glibc's sem_post from two threads of the other process against our wait from two threads
// here, and our post against glibc's sem_timedwait, 100,000 each way on a semaphore made by
// either side: every post is taken exactly once, no wait times out, and the word ends with no
// count and no waiter left.
TEST_F(SemaphoreWordTest, InteroperatesWithGlibcSemaphoreOnTheOtherSide)
{
    for (const bool peerMakesIt : {false, true}) {
        SCOPED_TRACE(peerMakesIt ? "made by the other process with sem_open" : "made here");
        const std::string n = name(peerMakesIt ? "glibcmade" : "ourmade");
        ChildProcess peer("GlibcSemaphorePeer");
        VeyrSyncSignal ours;
        if (peerMakesIt) {
            peer.send("create " + n);
            ASSERT_EQ(peer.answer(), "ok");
            ours = VeyrSyncSignal::open(n);
        } else {
            ours = VeyrSyncSignal::create(n);
            peer.send("open " + n);
            ASSERT_EQ(peer.answer(), "ok");
        }
        MappedSemaphore word(n);

        peer.send("post " + std::to_string(kInteropRounds) + " 2");
        const int taken = splitAcrossThreads(kInteropRounds, 2, [&](int share) {
            int got = 0;
            for (int i = 0; i < share; ++i)
                got += Details::syncWaitUntil(word.address(), waitDeadlineIn(10s));
            return got;
        });
        EXPECT_EQ(peer.answer(60000), "0") << "posts refused there";
        EXPECT_EQ(taken, kInteropRounds);
        EXPECT_EQ(word.value(), 0u);
        EXPECT_EQ(word.waiters(), 0u);

        peer.send("wait " + std::to_string(kInteropRounds) + " 2");
        const int refused = splitAcrossThreads(kInteropRounds, 2, [&](int share) {
            int failed = 0;
            for (int i = 0; i < share; ++i)
                failed += !SemaphoreWord::post(word.address());
            return failed;
        });
        EXPECT_EQ(refused, 0);
        EXPECT_EQ(peer.answer(60000), std::to_string(kInteropRounds)) << "posts taken there";
        EXPECT_EQ(word.value(), 0u);
        EXPECT_EQ(word.waiters(), 0u);
        EXPECT_EQ(peer.wait(), 0);
    }
}

// Lockstep with glibc, each side sleeping in its wait for the other's post 100,000 times: our
// post wakes glibc's sem_timedwait and glibc's sem_post wakes our wait, and no post is lost.
// (The signal's own wait would count a post that came before it as missed: the blocking wait
// under it is what is checked here.)
TEST_F(SemaphoreWordTest, PingPongsWithGlibc)
{
    const std::string toPeer = name("topeer");
    const std::string fromPeer = name("frompeer");
    auto there = VeyrSyncSignal::create(toPeer);
    auto back = VeyrSyncSignal::create(fromPeer);
    MappedSemaphore backWord(fromPeer);
    ChildProcess peer("GlibcSemaphorePeer");
    peer.send("open " + toPeer);
    ASSERT_EQ(peer.answer(), "ok");
    peer.send("pingpong " + std::to_string(kInteropRounds) + " " + fromPeer);
    int rounds = 0;
    for (; rounds < kInteropRounds; ++rounds) {
        there.signal();
        if (!Details::syncWaitUntil(backWord.address(), waitDeadlineIn(10s)))
            break;
    }
    EXPECT_EQ(rounds, kInteropRounds);
    EXPECT_EQ(peer.answer(60000), std::to_string(kInteropRounds));
    EXPECT_EQ(backWord.value(), 0u);
    EXPECT_EQ(backWord.waiters(), 0u);
    EXPECT_EQ(peer.wait(), 0);
}

// Our side of the hostile cases, in a process of its own so that an abort ends only it.
//   wait <name> <ms>   waitForSignal on the opened semaphore -> "1"/"3" and the milliseconds
//   signal <name>      signal() on it                        -> "ok" or the error
VEYR_CHILD_MAIN(SyncSignalUser)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, semName;
        int millis = 0;
        words >> command >> semName >> millis;
        try {
            auto signal = VeyrSyncSignal::open(semName);
            if (command == "wait") {
                const auto start = std::chrono::steady_clock::now();
                const WaitResult result = signal.waitForSignal(std::chrono::milliseconds(millis));
                const auto took = std::chrono::steady_clock::now() - start;
                answerParent(std::to_string(static_cast<int>(result)) + " " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            } else if (command == "signal") {
                signal.signal();
                answerParent("ok");
            }
        } catch (const std::exception& e) {
            answerParent(e.what());
        }
    }
}

// A peer writes the semaphore's futex kind, which glibc's sem_post and sem_timedwait hand to the
// futex call and abort on the error that comes back ("The futex facility returned an unexpected
// error code"); it may also write a huge waiter count or a count at or past the most. Our waits
// never abort and end by their time-out or on a post, our posts are done or refused as sem_post
// refuses them, and a wait leaves the waiter count as it found it.
TEST_F(SemaphoreWordTest, PeerWrittenBytesNeitherAbortNorHoldTheWaitOrThePost)
{
    enum Action { waitAlone, waitForPosts, post };
    struct Case {
        const char* kind;
        uint32_t value, waiters, futexKind;
        Action action;
        std::string expected; // the wait's result, or the post's answer
        uint32_t valueAfter;
    };
    const std::string overflow = std::string("sem_post: ") + std::to_string(EOVERFLOW) + " " + std::strerror(EOVERFLOW);
    const Case cases[] = {
        {"garbage futex kind, wait times out", 0, 0, 0xdeadbeef, waitAlone, "3", 0},
        {"all-ones futex kind, wait times out", 0, 0, 0xffffffff, waitAlone, "3", 0},
        {"garbage futex kind, wait woken by a post", 0, 0, 0x7f, waitForPosts, "1", 0},
        {"garbage futex kind, post with a waiter counted", 0, 1, 0xdeadbeef, post, "ok", 1},
        {"most waiters, wait times out", 0, 0xffffffff, 0x80, waitAlone, "3", 0},
        {"most waiters, wait woken by a post", 0, 0xffffffff, 0x80, waitForPosts, "1", 0},
        {"most waiters and garbage kind, post", 0, 0xffffffff, 0xdeadbeef, post, "ok", 1},
        {"count at the most, post refused", SEM_VALUE_MAX, 0, 0x80, post, overflow, SEM_VALUE_MAX},
        {"count past the most, post refused", 0xffffffff, 1, 0xdeadbeef, post, overflow, 0xffffffff},
        {"count past the most, wait takes it whole", 0xffffffff, 1, 0xdeadbeef, waitAlone, "3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string n = name("hostile");
        auto made = VeyrSyncSignal::create(n);
        MappedSemaphore word(n);
        word.write(c.value, c.waiters, c.futexKind);
        ChildProcess user("SyncSignalUser");
        if (c.action == post) {
            user.send("signal " + n);
            const std::string answer = user.answer(10000);
            EXPECT_EQ(answer, c.expected == "ok" ? c.expected : "Sync signal " + n + " failed to signal: " + c.expected);
        } else {
            const int timeout = c.action == waitAlone ? 200 : 10000;
            user.send("wait " + n + " " + std::to_string(timeout));
            std::string answer;
            if (c.action == waitForPosts) {
                // Posted again and again, since a post before the wait sleeps is taken as missed.
                for (int i = 0; i < 500 && answer.empty(); ++i) {
                    made.signal();
                    answer = user.answer(20);
                }
            } else {
                answer = user.answer(10000);
            }
            std::istringstream words(answer);
            std::string result;
            long millis = -1;
            words >> result >> millis;
            EXPECT_EQ(result, c.expected) << answer;
            if (c.action == waitAlone) {
                EXPECT_GE(millis, 150) << answer;
            }
            EXPECT_LT(millis, 5000) << answer;
            // Posts still there after the woken wait are the race of the repeated posts.
            while (c.action == waitForPosts && word.value() > 0)
                SemaphoreWord::tryTake(word.address());
        }
        EXPECT_EQ(user.wait(), 0) << "1000 + the signal that ended our side";
        EXPECT_EQ(word.value(), c.valueAfter);
        EXPECT_EQ(word.waiters(), c.waiters) << "the waiter count as the peer left it";
        ::sem_unlink(shorten(n).c_str());
    }
}

} // namespace
