// ctest-labels: threads
// The page-flip listener that a mode set starts, running for real on the fake device's pipe:
// the flip completions written into it reach the waiters through libdrm's own event parser.
#include "platform/linux/DrmPageFlipListener.h"
#include "platform/linux/DrmScreen.h"

#include "common/AppLifecycleManager.h"
#include "render/HmdDisplayInfo.h"

#include "common/SettledLog.h"
#include "support/Eventually.h"
#include "support/FakeDrmDevice.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <unistd.h>
#include <thread>

using namespace Veyr;
using VeyrTest::drmMode;
using VeyrTest::eventually;
using VeyrTest::FakeDrmDevice;
using VeyrTest::FakeDrmTopology;

namespace {

using Clock = std::chrono::system_clock;
const std::string kStarting = "Starting DRM listener thread";
const std::string kExiting = "DRM FD thread exiting gracefully";

// Whether the device's read end is still open, seen from the write end the fake keeps: a
// descriptor number can be taken again as soon as it is closed, a pipe's far end cannot.
bool readEndOpen(int writeFd)
{
    pollfd p{writeFd, POLLOUT, 0};
    ::poll(&p, 1, 0);
    return (p.revents & POLLERR) == 0;
}

// Notes, as the listener's last line arrives, whether the device it listened on was still open.
class ExitWatchingLog : public VeyrTest::SettledLog {
public:
    void receive(LogLevel level, Clock::time_point time, const std::string& message) override
    {
        if (message == kExiting) {
            const int fd = watchedWriteFd.load();
            if (fd >= 0)
                deviceOpenAtExit.push_back(readEndOpen(fd));
        }
        SettledLog::receive(level, time, message);
    }
    ~ExitWatchingLog() override { stopReceiving(); }

    std::atomic<int> watchedWriteFd{-1};
    std::vector<bool> deviceOpenAtExit; // written under the sink's lock, read once the exits are in
};

// Names of this process's threads.
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    if (dir)
        ::closedir(dir);
    return names;
}

size_t listenerThreads()
{
    const auto names = threadNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), "veyrDRMFD"));
}

class DrmPageFlipListenerTest : public ::testing::Test {
protected:
    DrmPageFlipListenerTest() { log.clear(); } // the manager's greeting

    // A mode-set DrmInfo whose listener has started.
    DrmInfo lit()
    {
        DrmInfo info = fake.openedInfo();
        DRMBufferType bufferType = DRMBufferType::EGLStreams;
        const size_t started = log.count(kStarting);
        EXPECT_TRUE(findAndOpenDRMScreen(alm, info, HmdDisplayInfo{{}, {2560, 1440}}, bufferType, false));
        EXPECT_TRUE(eventually([&] { return log.count(kStarting) == started + 1; }));
        return info;
    }
    void flip(const DrmInfo& info, DRMPageFlipCallbackData* waiter)
    {
        fake.writeFlip(info.device->fd(), reinterpret_cast<uintptr_t>(waiter));
    }
    size_t errors(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& l : log.messages())
            n += l.first == LogLevel::Error && l.second == text;
        return n;
    }

    ExitWatchingLog log;
    FakeDrmDevice fake{FakeDrmTopology::single({drmMode(1440, 2560)})};
    DrmApiHook hook{fake};
    // Joins the listeners at the end, once the tests' DrmInfo values (and waiters) are gone.
    AppLifecycleManager alm{false};
};

TEST_F(DrmPageFlipListenerTest, AFlipStampsTheWaiterAndWakesItsThread)
{
    DRMPageFlipCallbackData waiter;
    DrmInfo info = lit();
    EXPECT_EQ(listenerThreads(), 1u);

    // Called before the handler locks: a handler that held the lock here would hang.
    std::atomic<int> callbacks{0};
    std::atomic<bool> sawNoTime{false};
    waiter.flipCallback = [&] {
        sawNoTime = *waiter.flipTime.lock() == DRMPageFlipCallbackData::invalid;
        ++callbacks;
    };

    Clock::time_point seen{};
    std::thread presenter([&] {
        auto flipTime = waiter.flipTime.lock();
        waiter.flipSignal.wait(flipTime.uniqueLock(), [&] { return *flipTime != DRMPageFlipCallbackData::invalid; });
        seen = std::exchange(*flipTime, DRMPageFlipCallbackData::invalid);
    });
    const auto before = Clock::now();
    flip(info, &waiter);
    presenter.join();
    const auto after = Clock::now();

    EXPECT_GE(seen, before);
    EXPECT_LE(seen, after);
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(sawNoTime);
    EXPECT_EQ(errors("Multiple pageflips without reset"), 0u);

    info = DrmInfo();
    ASSERT_TRUE(eventually([&] { return log.count(kExiting) == 1; }));
}

TEST_F(DrmPageFlipListenerTest, FlipsWithoutAWaiterOrWithoutAResetAreReported)
{
    DRMPageFlipCallbackData waiter;
    DrmInfo info = lit();

    flip(info, nullptr);
    ASSERT_TRUE(eventually([&] { return errors("Empty ptr to pageflip callback") == 1; }));
    EXPECT_EQ(*waiter.flipTime.lock(), DRMPageFlipCallbackData::invalid);

    flip(info, &waiter);
    ASSERT_TRUE(eventually([&] { return *waiter.flipTime.lock() != DRMPageFlipCallbackData::invalid; }));
    const auto first = *waiter.flipTime.lock();
    EXPECT_EQ(errors("Multiple pageflips without reset"), 0u);

    // The second flip still stores its time.
    flip(info, &waiter);
    ASSERT_TRUE(eventually([&] { return errors("Multiple pageflips without reset") == 1; }));
    EXPECT_GE(*waiter.flipTime.lock(), first);

    // Once collected, a flip is a first flip again.
    *waiter.flipTime.lock() = DRMPageFlipCallbackData::invalid;
    flip(info, &waiter);
    ASSERT_TRUE(eventually([&] { return *waiter.flipTime.lock() != DRMPageFlipCallbackData::invalid; }));
    info = DrmInfo();
    ASSERT_TRUE(eventually([&] { return log.count(kExiting) == 1; }));
    EXPECT_EQ(errors("Multiple pageflips without reset"), 1u);
    EXPECT_EQ(errors("Empty ptr to pageflip callback"), 1u);
}

// Releasing the last copy used to close the descriptor under the running listener, whose next
// wait then failed and ended the process.
TEST_F(DrmPageFlipListenerTest, TheLastCopyEndsTheListenerBeforeTheDeviceCloses)
{
    DRMPageFlipCallbackData waiter;
    auto info = std::make_unique<DrmInfo>(lit());
    const int writeFd = fake.writeEndOf(info->device->fd());
    log.watchedWriteFd = writeFd;
    DrmInfo copy = *info;

    info.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.count(kExiting), 0u);
    flip(copy, &waiter);
    EXPECT_TRUE(eventually([&] { return *waiter.flipTime.lock() != DRMPageFlipCallbackData::invalid; }));

    copy = DrmInfo();
    ASSERT_TRUE(eventually([&] { return log.count(kExiting) == 1; }));
    EXPECT_TRUE(eventually([&] { return !readEndOpen(writeFd); }));
    EXPECT_EQ(log.deviceOpenAtExit, std::vector<bool>{true});
    EXPECT_TRUE(eventually([&] { return listenerThreads() == 0; }));
}

TEST_F(DrmPageFlipListenerTest, ANewModeSetReplacesTheListenerOfTheSameDrmInfo)
{
    DrmInfo info = lit();
    const int fd = info.device->fd();
    log.watchedWriteFd = fake.writeEndOf(fd);

    DRMBufferType bufferType = DRMBufferType::EGLStreams;
    ASSERT_TRUE(findAndOpenDRMScreen(alm, info, HmdDisplayInfo{{}, {2560, 1440}}, bufferType, false));
    ASSERT_TRUE(eventually([&] { return log.count(kExiting) == 1 && log.count(kStarting) == 2; }));
    EXPECT_EQ(log.deviceOpenAtExit, std::vector<bool>{true});
    // The second listener still holds the device and still hears it.
    EXPECT_TRUE(readEndOpen(fake.writeEndOf(fd)));
    DRMPageFlipCallbackData waiter;
    flip(info, &waiter);
    EXPECT_TRUE(eventually([&] { return *waiter.flipTime.lock() != DRMPageFlipCallbackData::invalid; }));

    // A copy made before the next mode set keeps the listener it shares.
    DrmInfo earlier = info;
    ASSERT_TRUE(findAndOpenDRMScreen(alm, info, HmdDisplayInfo{{}, {2560, 1440}}, bufferType, false));
    ASSERT_TRUE(eventually([&] { return log.count(kStarting) == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.count(kExiting), 1u);
    EXPECT_EQ(listenerThreads(), 2u);
    earlier = DrmInfo();
    ASSERT_TRUE(eventually([&] { return log.count(kExiting) == 2; }));

    info = DrmInfo();
    ASSERT_TRUE(eventually([&] { return log.count(kExiting) == 3; }));
    EXPECT_EQ(log.deviceOpenAtExit, (std::vector<bool>{true, true, true}));
}

TEST_F(DrmPageFlipListenerTest, TheLifecycleManagerJoinsTheListener)
{
    auto manager = std::make_unique<AppLifecycleManager>(false);
    {
        DrmInfo info = fake.openedInfo();
        DRMBufferType bufferType = DRMBufferType::EGLStreams;
        ASSERT_TRUE(findAndOpenDRMScreen(*manager, info, HmdDisplayInfo{{}, {2560, 1440}}, bufferType, false));
        ASSERT_TRUE(eventually([&] { return listenerThreads() == 1; }));
    }
    // Joined, not merely told to stop: its last line is in before the manager is gone.
    manager.reset();
    EXPECT_EQ(log.count(kExiting), 1u);
    EXPECT_EQ(listenerThreads(), 0u);
}

// A present path waiting on flips while the last copy goes: the handler, the waiting thread and
// the listener's end must not race on the waiter or the device.
TEST_F(DrmPageFlipListenerTest, FlipsAWaitingThreadAndTheLastReleaseTogether)
{
    constexpr int kFlips = 200;
    DRMPageFlipCallbackData waiter;
    std::atomic<int> callbacks{0};
    waiter.flipCallback = [&] { ++callbacks; };
    auto info = std::make_unique<DrmInfo>(lit());
    const int fd = info->device->fd();
    const int writeFd = fake.writeEndOf(fd);
    log.watchedWriteFd = writeFd;

    std::atomic<bool> stop{false};
    int collected = 0;
    std::thread presenter([&] {
        auto flipTime = waiter.flipTime.lock();
        while (!stop) {
            waiter.flipSignal.wait_for(flipTime.uniqueLock(), std::chrono::milliseconds(5));
            if (*flipTime != DRMPageFlipCallbackData::invalid) {
                *flipTime = DRMPageFlipCallbackData::invalid;
                ++collected;
            }
        }
    });
    std::thread writer([&] {
        // The device may close under it; a thread's pending SIGPIPE goes with the thread.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        for (int i = 0; i < kFlips; ++i)
            if (!fake.tryWriteFlip(fd, reinterpret_cast<uintptr_t>(&waiter), static_cast<uint32_t>(i)))
                break;
    });
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        info.reset();
    });
    writer.join();
    releaser.join();
    ASSERT_TRUE(eventually([&] { return log.count(kExiting) == 1; }));
    stop = true;
    presenter.join();

    // Flips still queued when the listener stopped are never handled; none is handled twice.
    EXPECT_LE(callbacks.load(), kFlips);
    EXPECT_LE(collected, callbacks.load());
    EXPECT_EQ(log.deviceOpenAtExit, std::vector<bool>{true});
    EXPECT_TRUE(eventually([&] { return !readEndOpen(writeFd); }));
}

// A listener whose wait fails cannot go on unseen: it ends the process through the fatal path,
// as every worker thread of the library does.
TEST(DrmPageFlipListenerDeathTest, AFailedWaitEndsTheProcessUnderItsLabel)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Set in the death test's own fresh process, before its first thread.
    EXPECT_EXIT(
        {
            VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
            AppLifecycleManager lifecycle(false);
            auto ends = Veyr::pipe();
            // Moved to a high number: a descriptor another thread opens once it is closed (the
            // logger's connection, say) takes the lowest free number, never this one, so the
            // listener's next wait finds no descriptor rather than someone else's.
            FileDescriptor device(::fcntl(ends.first.get(), F_DUPFD_CLOEXEC, 900));
            if (device.get() < 0)
                std::exit(2);
            const int fd = device.get();
            const FileDescriptor pipeKeptOpen(::dup(fd));
            auto owner = startDrmPageFlipListener(lifecycle, std::make_shared<DrmDevice>(std::move(device)));
            // The number goes behind the device's back; the flip wakes the listener, whose
            // next wait then finds no descriptor.
            ::close(fd);
            drm_event_vblank event{};
            event.base.type = DRM_EVENT_FLIP_COMPLETE;
            event.base.length = sizeof event;
            (void)!::write(ends.second.get(), &event, sizeof event);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::exit(0);
        },
        ::testing::ExitedWithCode(123), "Fatal error in DRMFDThread: SLEEP: invalid descriptor");
}

// The state (R running, S sleeping, ...) and the user and system CPU ticks of this process's
// thread of that name; ticks -1 when none runs.
struct ThreadStat {
    char state = '?';
    long ticks = -1;
};

ThreadStat threadStat(const std::string& name)
{
    DIR* dir = ::opendir("/proc/self/task");
    ThreadStat found;
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string comName;
        std::getline(comm, comName);
        if (comName != name)
            continue;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        // The fields after the name in parentheses: state is the third field, utime the 14th.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 3)
                found.state = field[0];
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        found.ticks = utime + stime;
    }
    if (dir)
        ::closedir(dir);
    return found;
}

// A device at end of file stays readable: the listener used to poll it again at once and spin
// a whole core until its DrmInfo was released.
TEST_F(DrmPageFlipListenerTest, ADeviceAtEndOfFileStopsTheListenerWaiting)
{
    DRMPageFlipCallbackData waiter;
    DrmInfo info = lit();
    flip(info, &waiter); // one flip still buffered when the device ends is handled
    fake.endDevice(info.device->fd());
    EXPECT_TRUE(eventually([&] { return *waiter.flipTime.lock() != DRMPageFlipCallbackData::invalid; }));

    // The listener has reported the end and gone to sleep in its last wait. A spinning listener
    // is never seen asleep, or uses the core while it is not.
    const std::string ended = "DRM device ended, no more page flips are listened for";
    const bool asleep = eventually([&] { return errors(ended) == 1 && threadStat("veyrDRMFD").state == 'S'; });
    const long before = threadStat("veyrDRMFD").ticks;
    ASSERT_GE(before, 0) << "the listener ended with its device";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long spent = threadStat("veyrDRMFD").ticks - before;
    EXPECT_TRUE(asleep) << "the listener was not seen asleep after reporting the end (" << errors(ended)
                        << " reports)";
    // A tenth of a core over the 300 ms.
    EXPECT_LE(spent * 1000 / ::sysconf(_SC_CLK_TCK), 30) << "ticks: " << spent;
    EXPECT_EQ(errors(ended), 1u);
    EXPECT_EQ(log.count(kExiting), 0u);

    info = DrmInfo();
    EXPECT_TRUE(eventually([&] { return log.count(kExiting) == 1 && listenerThreads() == 0; }));
}

} // namespace
