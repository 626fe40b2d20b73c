// The named-semaphore signal between real processes: posts during a wait, missed posts,
// time-outs, name cutting and moves. Every semaphore made here is unlinked again.
// ctest-labels: unit threads
#include "common/VeyrSyncSignal.h"

#include "common/Log.h"
#include "MappedSemaphore.h"
#include "SettledLog.h"

#include "support/Eventually.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <semaphore.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Veyr;
using VeyrTest::thrownText;
using namespace std::chrono_literals;
using VeyrTest::LogCapture;

namespace {

const WaitResult signalled = WaitResult(1);
const WaitResult timedOut = WaitResult(3);

// The peer process: a child that posts the semaphore by its cut name with plain POSIX calls, as
// the runtime service does, after reading one byte per post from a pipe.
class Poster {
public:
    explicit Poster(const std::string& name)
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            sem_t* sem = ::sem_open(shorten(name).c_str(), 0);
            if (sem == SEM_FAILED)
                ::_exit(3);
            char command;
            while (::read(fds[0], &command, 1) == 1)
                if (::sem_post(sem) != 0)
                    ::_exit(4);
            ::_exit(0);
        }
        ::close(fds[0]);
        commands_ = fds[1];
    }
    void post() { EXPECT_EQ(::write(commands_, "p", 1), 1); }
    // Ends the child after its posts and returns its exit code.
    int finish()
    {
        ::close(commands_);
        int status = 0;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int commands_ = -1;
};

class VeyrSyncSignalTest : public ::testing::Test {
protected:
    std::string name(const std::string& tag)
    {
        std::string n = "vt" + std::to_string(::getpid()) + tag;
        used_.push_back(shorten(n));
        return n;
    }
    void TearDown() override
    {
        for (const auto& n : used_)
            ::sem_unlink(n.c_str());
    }
    VeyrTest::SettledLog log;
    std::vector<std::string> used_;
};

TEST_F(VeyrSyncSignalTest, PostFromAnotherProcessDuringTheWaitWakesIt)
{
    auto signal = VeyrSyncSignal::create(name("wake"));
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Created sync signal " + signal.name()));
    Poster poster(signal.name());
    // Post only once the waiter is blocked, so that the post is certainly made during the wait.
    std::thread trigger([&] {
        while (!signal.isWaiting())
            std::this_thread::sleep_for(1ms);
        poster.post();
    });
    EXPECT_EQ(signal.waitForSignal(10000ms), signalled);
    trigger.join();
    EXPECT_FALSE(signal.isWaiting());
    EXPECT_EQ(poster.finish(), 0);
    for (const auto& line : log.messages())
        EXPECT_NE(line.first, LogLevel::Warning) << line.second;
}

TEST_F(VeyrSyncSignalTest, EarlierPostsAreMissedAndTheWaitTimesOut)
{
    auto signal = VeyrSyncSignal::create(name("missed"));
    Poster poster(signal.name());
    poster.post();
    poster.post();
    ASSERT_EQ(poster.finish(), 0);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(signal.waitForSignal(300ms), timedOut);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 10s);
    EXPECT_TRUE(log.contains(LogLevel::Warning, "Sync signal " + signal.name() + " missed 2 syncs."));
}

TEST_F(VeyrSyncSignalTest, ZeroOrNegativeTimeOutReturnsAtOnce)
{
    auto signal = VeyrSyncSignal::create(name("zero"));
    for (auto timeout : {0ms, -5ms}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(signal.waitForSignal(timeout), timedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    // A huge time-out must not overflow into a deadline in the past.
    std::thread trigger([&] {
        while (!signal.isWaiting())
            std::this_thread::sleep_for(1ms);
        signal.signal();
    });
    EXPECT_EQ(signal.waitForSignal(std::chrono::milliseconds::max()), signalled);
    trigger.join();
}

TEST_F(VeyrSyncSignalTest, InvalidAndMovedFromSignalsRaise)
{
    VeyrSyncSignal invalid;
    EXPECT_FALSE(invalid.isValid());
    EXPECT_EQ(thrownText([&] { invalid.waitForSignal(10ms); }), "Sync signal INVALID failed to wait: Invalid handle");
    EXPECT_EQ(thrownText([&] { invalid.signal(); }), "Sync signal INVALID failed to signal: Invalid handle");

    auto source = VeyrSyncSignal::create(name("moved"));
    VeyrSyncSignal target(std::move(source));
    EXPECT_TRUE(target.isValid());
    EXPECT_FALSE(source.isValid());
    EXPECT_EQ(source.name(), target.name() + "_MOVED");
    EXPECT_EQ(thrownText([&] { source.waitForSignal(10ms); }),
              "Sync signal " + target.name() + "_MOVED failed to wait: Invalid handle");
    EXPECT_EQ(thrownText([&] { source.signal(); }), "Sync signal " + target.name() + "_MOVED failed to signal: Invalid handle");
}

TEST_F(VeyrSyncSignalTest, MoveAssignmentSwapsTheSemaphores)
{
    auto a = VeyrSyncSignal::create(name("A"));
    auto b = VeyrSyncSignal::create(name("B"));
    const std::string nameA = a.name(), nameB = b.name();
    a = std::move(b);
    EXPECT_EQ(a.name(), nameB);
    EXPECT_EQ(b.name(), nameB + "_MOVED");
    ASSERT_TRUE(b.isValid()) << "the source holds the target's former semaphore";

    b.signal(); // posts A's semaphore
    auto observerA = VeyrSyncSignal::open(nameA);
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Opened sync signal " + nameA));
    EXPECT_EQ(observerA.waitForSignal(0ms), timedOut);
    EXPECT_TRUE(log.contains(LogLevel::Warning, "Sync signal " + nameA + " missed 1 syncs."));
}

TEST_F(VeyrSyncSignalTest, NamesAreCutToTheirLastTwentyCharacters)
{
    const std::string tail = name("-tail-of-twenty-chars").substr(0);
    const std::string cut = shorten(tail);
    ASSERT_EQ(cut.size(), 20u);
    auto longSignal = VeyrSyncSignal::create("a-long-prefix-" + tail);
    auto shortSignal = VeyrSyncSignal::open(cut);
    longSignal.signal();
    EXPECT_EQ(shortSignal.waitForSignal(0ms), timedOut);
    EXPECT_TRUE(log.contains(LogLevel::Warning, "Sync signal " + cut + " missed 1 syncs."));

    // An empty name becomes "VEYR-" and a fresh UUID; its semaphore is the UUID's last 20.
    auto generated = VeyrSyncSignal::create("");
    used_.push_back(shorten(generated.name()));
    EXPECT_EQ(generated.name().rfind("VEYR-", 0), 0u);
    EXPECT_EQ(generated.name().size(), 5u + 36u);
    sem_t* direct = ::sem_open(generated.name().substr(generated.name().size() - 20).c_str(), 0);
    ASSERT_NE(direct, SEM_FAILED);
    ::sem_close(direct);
}

TEST_F(VeyrSyncSignalTest, CreateOfAnExistingNameKeepsItsPendingPosts)
{
    const std::string n = name("again");
    VeyrSyncSignal::create(n).signal();
    auto reopened = VeyrSyncSignal::create(n);
    EXPECT_EQ(reopened.waitForSignal(0ms), timedOut);
    EXPECT_TRUE(log.contains(LogLevel::Warning, "Sync signal " + n + " missed 1 syncs."));
}

TEST_F(VeyrSyncSignalTest, OpenOfAMissingSemaphoreRaises)
{
    const std::string n = name("missing");
    EXPECT_EQ(thrownText([&] { VeyrSyncSignal::open(n); }),
              "Error opening sync signal " + n + ": unable to open: 2 No such file or directory");
}

// sem_open maps whatever file carries the name: an empty one used to make the first wait die
// with SIGBUS. Such objects fail to open as a missing semaphore does.
TEST_F(VeyrSyncSignalTest, OpenOfAnObjectThatIsNoSemaphoreRaises)
{
    const std::string n = name("odd");
    const std::string path = "/dev/shm/sem." + shorten(n);
    auto fileOf = [&](size_t bytes) {
        return [&, bytes] {
            std::FILE* f = std::fopen(path.c_str(), "w");
            const bool written = f && (bytes == 0 || std::fwrite(std::string(bytes, 'x').data(), bytes, 1, f) == 1);
            return f && std::fclose(f) == 0 && written;
        };
    };
    struct Case {
        const char* kind;
        std::function<bool()> make;
    };
    const Case cases[] = {
        {"empty file", fileOf(0)},
        {"file smaller than a semaphore", fileOf(sizeof(sem_t) - 1)},
        {"fifo", [&] { return ::mkfifo(path.c_str(), 0666) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ::unlink(path.c_str());
        ASSERT_TRUE(c.make());
        EXPECT_EQ(thrownText([&] { VeyrSyncSignal::open(n).waitForSignal(0ms); }),
                  "Error opening sync signal " + n + ": unable to open: not a semaphore");
    }
    ::unlink(path.c_str());
}

// The peer learns a frame-sync name before the client makes it: create used to open whatever
// it found there, and an empty file made the first wait die with SIGBUS. An object that cannot
// be a semaphore now fails create as it fails open.
TEST_F(VeyrSyncSignalTest, CreateOverAnObjectThatIsNoSemaphoreRaises)
{
    const std::string n = name("placed");
    const std::string path = "/dev/shm/sem." + shorten(n);
    const std::string aside = name("aside");
    sem_t* real = ::sem_open(shorten(aside).c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(real, SEM_FAILED);
    ::sem_close(real);
    auto fileOf = [&](size_t bytes) {
        return [&, bytes] {
            std::FILE* f = std::fopen(path.c_str(), "w");
            const bool written = f && (bytes == 0 || std::fwrite(std::string(bytes, 'x').data(), bytes, 1, f) == 1);
            return f && std::fclose(f) == 0 && written;
        };
    };
    const std::string notASemaphore = "unable to open: not a semaphore";
    const std::string loop = "unable to open: " + std::to_string(ELOOP) + " " + std::strerror(ELOOP);
    struct Case {
        const char* kind;
        std::function<bool()> make;
        std::string error;
    };
    const Case cases[] = {
        {"empty file", fileOf(0), notASemaphore},
        {"file smaller than a semaphore", fileOf(sizeof(sem_t) - 1), notASemaphore},
        {"link to a real semaphore", [&] { return ::symlink(("sem." + shorten(aside)).c_str(), path.c_str()) == 0; },
         loop},
        {"fifo", [&] { return ::mkfifo(path.c_str(), 0666) == 0; }, notASemaphore},
        {"directory", [&] { return ::mkdir(path.c_str(), 0700) == 0; }, notASemaphore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(c.make());
        EXPECT_EQ(thrownText([&] { VeyrSyncSignal::create(n).waitForSignal(0ms); }),
                  "Error creating sync signal " + n + ": " + c.error);
        ::rmdir(path.c_str());
        ::unlink(path.c_str());
    }
}

// A semaphore file as sem_open writes it, with a count of the test's choosing.
bool semaphoreFileWithCount(const std::string& path, unsigned count)
{
    sem_t initial;
    if (::sem_init(&initial, 1, count) != 0)
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, &initial, sizeof initial) == ssize_t(sizeof initial);
    ::sem_destroy(&initial);
    return fd >= 0 && ::close(fd) == 0 && written;
}

// A child that posts the semaphore as fast as it can until it is killed or `limit` passes.
pid_t floodPoster(const std::string& name, std::chrono::seconds limit)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    sem_t* sem = ::sem_open(shorten(name).c_str(), 0);
    if (sem == SEM_FAILED)
        ::_exit(3);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
        for (int i = 0; i < 4096; ++i)
            ::sem_post(sem);
    ::_exit(0);
}

// The CPU time this thread has used.
std::chrono::nanoseconds threadCpuTime()
{
    timespec used{};
    EXPECT_EQ(::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used), 0);
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// Missed posts used to be taken one at a time: a count a peer wrote up to 2^31 - 1, or posts made
// as fast as a peer can, kept the waiting thread busy until the deadline (a 1 s wait took about
// 1 s of CPU). Every pending post is taken in one step now, the waiters the word counts kept.
TEST_F(VeyrSyncSignalTest, AHugeCountIsTakenInOneStep)
{
    struct Case {
        const char* kind;
        bool written; // else posted by another process as fast as it can
        WaitResult expected;
    };
    const Case cases[] = {
        {"count and waiters written by a peer", true, timedOut},
        {"posted as fast as a peer can", false, signalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string n = name(c.written ? "written" : "flood");
        auto signal = VeyrSyncSignal::create(n);
        VeyrTest::MappedSemaphore peer(n);
        pid_t poster = -1;
        if (c.written) {
            peer.write(SEM_VALUE_MAX, 3, 0x80);
        } else {
            poster = floodPoster(n, 60s);
            EXPECT_TRUE(VeyrTest::eventually([&] { return peer.value() > 0; })) << "no post came";
        }
        log.clear();
        const auto cpuBefore = threadCpuTime();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(signal.waitForSignal(1000ms), c.expected);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const auto cpu = threadCpuTime() - cpuBefore;
        if (poster > 0) {
            ::kill(poster, SIGKILL);
            ::waitpid(poster, nullptr, 0);
        }
        const auto millis = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        if (c.written) {
            EXPECT_GE(elapsed, 990ms);
        }
        EXPECT_LT(elapsed, 5s) << "took " << millis(elapsed) << " ms";
        // A hang check, not a speed target: the take is one atomic step whatever the count.
        EXPECT_LT(cpu, 300ms) << "took " << millis(cpu) << " ms of CPU";
        if (c.written) {
            EXPECT_TRUE(log.contains(LogLevel::Warning, "Sync signal " + n + " missed 2147483647 syncs."));
            EXPECT_EQ(peer.value(), 0u);
            EXPECT_EQ(peer.waiters(), 3u) << "the waiters the peer counted";
        } else {
            bool reported = false;
            for (const auto& line : log.messages())
                reported |= line.first == LogLevel::Warning && line.second.rfind("Sync signal " + n + " missed ", 0) == 0;
            EXPECT_TRUE(reported);
        }
    }
}

// Counts the opens of one file in /dev/shm through inotify, which sees every open(2) of it. The
// closes are watched too: inotify merges an event into an identical one still unread, so two
// opens count as two only with the close between them.
class OpenCounter {
public:
    explicit OpenCounter(std::string fileName) : fileName_(std::move(fileName))
    {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, "/dev/shm", IN_OPEN | IN_CLOSE), 0);
    }
    ~OpenCounter() { ::close(fd_); }
    int opens()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t got;
        while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if ((event->mask & IN_OPEN) && event->len > 0 && fileName_ == event->name)
                    ++opens_;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opens_;
    }

private:
    std::string fileName_;
    int fd_ = -1;
    int opens_ = 0;
};

// The object check and sem_open used to open the name twice, so a peer could swap an empty
// file in between and the next wait died with SIGBUS: the checked file is the mapped one now.
TEST_F(VeyrSyncSignalTest, AnExistingSemaphoreIsOpenedOnceByOpenAndByCreate)
{
    const std::string n = name("once");
    const std::string file = "sem." + shorten(n);
    ASSERT_TRUE(semaphoreFileWithCount("/dev/shm/" + file, 0));
    struct Case {
        const char* kind;
        std::function<VeyrSyncSignal()> make;
    };
    const Case cases[] = {
        {"open", [&] { return VeyrSyncSignal::open(n); }},
        {"create adopting the name", [&] { return VeyrSyncSignal::create(n); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        OpenCounter counter(file);
        VeyrSyncSignal signal = c.make();
        EXPECT_EQ(counter.opens(), 1);
        // Swapping the file now changes nothing for the signal: it keeps the object it checked.
        ASSERT_EQ(::unlink(("/dev/shm/" + file).c_str()), 0);
        std::FILE* empty = std::fopen(("/dev/shm/" + file).c_str(), "w");
        ASSERT_NE(empty, nullptr);
        std::fclose(empty);
        signal.signal();
        EXPECT_EQ(signal.waitForSignal(0ms), timedOut);
        EXPECT_TRUE(log.contains(LogLevel::Warning, "Sync signal " + n + " missed 1 syncs."));
        ASSERT_EQ(::unlink(("/dev/shm/" + file).c_str()), 0);
        ASSERT_TRUE(semaphoreFileWithCount("/dev/shm/" + file, 0));
        log.clear();
    }
}

// A peer that opens the name with sem_open and waits on it in another process is woken by our
// post, and a newly made semaphore is whole when the peer first sees it under its name.
TEST_F(VeyrSyncSignalTest, OurPostWakesAPeerWaitingThroughSemOpen)
{
    auto signal = VeyrSyncSignal::create(name("peerwait"));
    const auto [ready, readyWrite] = [] {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        return std::pair<int, int>(fds[0], fds[1]);
    }();
    const pid_t child = ::fork();
    if (child == 0) {
        sem_t* sem = ::sem_open(shorten(signal.name()).c_str(), 0);
        int value = -1;
        if (sem == SEM_FAILED || ::sem_getvalue(sem, &value) != 0 || value != 0)
            ::_exit(3);
        if (::write(readyWrite, "r", 1) != 1)
            ::_exit(4);
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 20;
        while (::sem_timedwait(sem, &deadline) != 0)
            if (errno != EINTR)
                ::_exit(5);
        ::_exit(0);
    }
    ::close(readyWrite);
    char byte = 0;
    ASSERT_EQ(::read(ready, &byte, 1), 1);
    ::close(ready);
    signal.signal();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
