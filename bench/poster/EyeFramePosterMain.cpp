// veyr_bench_eye_poster: the other process of the eye-frame wake benchmarks. It posts one
// wake-up per 10 ms frame and stamps each post on the shared board: either a bare named
// semaphore from a loop of its own, or as the simulated runtime service, whose publishing
// thread posts its eye-frame semaphore after writing each new record. Exits when told to
// stop or when the benchmark process is gone.
#include "SimService.h"
#include "WakeBoard.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using VeyrBench::WakeBoard;

const char* kUsage = "usage: veyr_bench_eye_poster BOARD bare SEMAPHORE\n"
                     "       veyr_bench_eye_poster BOARD service SOCKET_PATH\n";

WakeBoard* mapBoard(const char* name)
{
    const int fd = ::shm_open(name, O_RDWR, 0);
    if (fd < 0)
        return nullptr;
    void* page = ::mmap(nullptr, sizeof(WakeBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return page == MAP_FAILED ? nullptr : static_cast<WakeBoard*>(page);
}

bool keepPosting(const WakeBoard& board, pid_t parent) { return !board.stop.load() && ::getppid() == parent; }

void stamp(WakeBoard& board, uint64_t frameId)
{
    board.frameId.store(frameId, std::memory_order_relaxed);
    board.postNanos.store(VeyrBench::monotonicNanos(), std::memory_order_relaxed);
}

int runBare(WakeBoard& board, const char* semaphoreName, pid_t parent)
{
    sem_t* wake = ::sem_open(semaphoreName, 0);
    if (wake == SEM_FAILED) {
        std::fprintf(stderr, "veyr_bench_eye_poster: sem_open %s: %s\n", semaphoreName, std::strerror(errno));
        return 1;
    }
    ::sem_post(&board.started);
    // Frames fall on an absolute grid, as the service's do, so a late wake does not shift them.
    int64_t due = VeyrBench::monotonicNanos();
    for (uint64_t frame = 1; keepPosting(board, parent); ++frame) {
        due += VeyrBench::kFramePeriodNanos;
        const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        stamp(board, frame);
        ::sem_post(wake);
    }
    ::sem_close(wake);
    return 0;
}

int runService(WakeBoard& board, const char* socketPath, pid_t parent)
{
    VeyrSim::Options options;
    options.socketPath = socketPath;
    options.logCommands = false;
    options.beforeEyeFramePost = [&board](uint64_t frameId) { stamp(board, frameId); };
    VeyrSim::SimService service(options);
    service.start();
    ::sem_post(&board.started);
    while (keepPosting(board, parent))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    service.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const pid_t parent = ::getppid();
    WakeBoard* board = mapBoard(argv[1]);
    if (!board) {
        std::fprintf(stderr, "veyr_bench_eye_poster: cannot map %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const std::string mode = argv[2];
    try {
        if (mode == "bare")
            return runBare(*board, argv[3], parent);
        if (mode == "service")
            return runService(*board, argv[3], parent);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veyr_bench_eye_poster: %s\n", e.what());
        return 1;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
