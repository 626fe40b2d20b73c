// ctest-labels: unit threads
// The sync signal's wait against a step of the wall clock: this process's clock_gettime says an
// hour later than the system's wall clock while the wait works out its deadline, as if the wall
// clock were stepped back by an hour at once afterwards.
#include "common/Log.h"
#include "common/VeyrSyncSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <semaphore.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace Veyr;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> wallClockAhead{false};

} // namespace

// Every clock read of the test process passes through here to the kernel; the wall clock reads
// an hour ahead while the flag is set, the monotonic clock is never changed.
extern "C" int clock_gettime(clockid_t clock, timespec* now)
{
    const int rc = static_cast<int>(::syscall(SYS_clock_gettime, clock, now));
    if (rc == 0 && clock == CLOCK_REALTIME && wallClockAhead.load())
        now->tv_sec += 3600;
    return rc;
}

// The wait's deadline used to be an absolute time on the wall clock, which a step back of the
// wall clock stretched by as much: a 200 ms wait now ends after 200 ms of the monotonic clock.
TEST(SyncSignalWaitClockTest, AWallClockStepDoesNotStretchTheWait)
{
    const std::string n = "wc" + std::to_string(::getpid());
    auto signal = VeyrSyncSignal::create(n);
    // Ends a stretched wait, so that the test fails rather than waits the hour.
    std::thread poster([&] {
        std::this_thread::sleep_for(4s);
        signal.signal();
    });
    wallClockAhead = true;
    const auto start = std::chrono::steady_clock::now();
    const WaitResult result = signal.waitForSignal(200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    wallClockAhead = false;
    poster.join();
    ::sem_unlink(shorten(n).c_str());
    EXPECT_EQ(result, WaitResult(3)) << "woken by the post made 4 s later";
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}
