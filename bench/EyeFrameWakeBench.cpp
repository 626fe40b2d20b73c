// The eye-frame wake latency in another process: from the simulated service posting its
// eye-frame semaphore after writing a new record to veyr_Headset_waitAndFetchNextEyeTrackingData
// returning with that record, against a bare named semaphore posted every frame by another
// process and taken by sem_timedwait. Both posters (veyr_bench_eye_poster) post on a 10 ms
// frame grid and stamp CLOCK_MONOTONIC just before each post; each wake is timed from that
// stamp to this process's stamp right after the wait returned. A fixed number of wakes per
// run (20 s each), reported as percentiles; the Time column is their mean.
#include "BoundChild.h"
#include "WakeBoard.h"

#include <VeyrClient.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <new>
#include <optional>
#include <semaphore.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using VeyrBench::WakeBoard;

constexpr int kWakes = 2000;
constexpr int kWarmUpWakes = 20;

// The poster program, built next to this binary.
std::string posterProgram()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "veyr_bench_eye_poster";
}

// A directory of its own under /tmp, removed with its contents.
class TempDirectory {
public:
    TempDirectory()
    {
        char pattern[] = "/tmp/veyr-bench-wake-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDirectory()
    {
        ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An environment variable set for a scope and put back as it was after it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The board in shared memory and the poster process that stamps it. The poster is started in
// `mode` with `target` (the semaphore or the socket path) and is posting when the constructor
// returns; the destructor stops it and waits for it.
class Poster {
public:
    Poster(const char* mode, const std::string& target)
        : boardName_("/veyr-bench-board-" + std::to_string(::getpid()))
    {
        const int fd = ::shm_open(boardName_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            throw std::runtime_error("shm_open " + boardName_ + " failed");
        const bool sized = ::ftruncate(fd, sizeof(WakeBoard)) == 0;
        void* page = sized ? ::mmap(nullptr, sizeof(WakeBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                           : MAP_FAILED;
        ::close(fd);
        if (page == MAP_FAILED) {
            ::shm_unlink(boardName_.c_str());
            throw std::runtime_error("cannot map " + boardName_);
        }
        board_ = new (page) WakeBoard;
        ::sem_init(&board_->started, 1, 0);
        board_->stop = false;

        const std::string program = posterProgram();
        pid_ = VeyrBench::startBoundChild({program, boardName_, mode, target});
        if (pid_ < 0) {
            release();
            throw std::runtime_error("cannot start " + program);
        }
        // Waited for in short steps, so that a poster that gives up (saying why on stderr) ends
        // the wait at once.
        bool started = false;
        for (int i = 0; i < 100 && !started; ++i) {
            started = ::sem_trywait(&board_->started) == 0;
            if (started)
                break;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!started) {
            stopPoster();
            release();
            throw std::runtime_error(program + " did not start");
        }
    }

    ~Poster()
    {
        stopPoster();
        release();
    }
    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;

    WakeBoard& board() { return *board_; }

private:
    void stopPoster()
    {
        if (pid_ <= 0)
            return;
        board_->stop = true;
        // A poster that does not stop within five seconds (a wedged service) is killed.
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    void release()
    {
        ::sem_destroy(&board_->started);
        ::munmap(board_, sizeof(WakeBoard));
        ::shm_unlink(boardName_.c_str());
    }

    std::string boardName_;
    WakeBoard* board_ = nullptr;
    pid_t pid_ = -1;
};

// One wake per iteration after a warm-up, each iteration's time being its latency. `wait`
// waits for the next frame and returns the id of the frame it woke for, or nothing when the
// wait failed; a wake counts only when that frame is the one the board stamped last.
template <class Wait>
void measureWakes(benchmark::State& state, const WakeBoard& board, Wait&& wait)
{
    for (int i = 0; i < kWarmUpWakes; ++i)
        wait();
    std::vector<double> nanoseconds;
    nanoseconds.reserve(kWakes);
    int failures = 0;
    for (auto _ : state) {
        const std::optional<uint64_t> frameId = wait();
        const int64_t now = VeyrBench::monotonicNanos();
        if (!frameId || *frameId != board.frameId.load(std::memory_order_relaxed)) {
            ++failures;
            state.SetIterationTime(0);
            continue;
        }
        const int64_t latency = now - board.postNanos.load(std::memory_order_relaxed);
        nanoseconds.push_back(static_cast<double>(latency));
        state.SetIterationTime(static_cast<double>(latency) * 1e-9);
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    auto at = [&](double q) {
        return nanoseconds.empty() ? 0.0 : nanoseconds[static_cast<size_t>(q * double(nanoseconds.size() - 1))];
    };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = nanoseconds.empty() ? 0.0 : nanoseconds.back();
    state.counters["failed_wakes"] = failures;
}

void BM_EyeFrameWake(benchmark::State& state)
{
    try {
        TempDirectory directory;
        const std::string socket = directory.path() + "/VeyrService";
        Poster poster("service", socket);
        // The headset finds the service by these; its home is kept out of the user's.
        ScopedVariable port("VEYR_RUNTIME_IPC_PORT", socket);
        ScopedVariable autostart("VEYR_AUTOSTART_SERVICE", "false");
        ScopedVariable home("HOME", directory.path());
        Veyr_Headset headset = nullptr;
        if (veyr_createHeadset(Veyr_ClientCapabilities_EyeTracking, &headset) != Veyr_ErrorCode_None)
            throw std::runtime_error("veyr_createHeadset failed");
        struct Destroy {
            Veyr_Headset h;
            ~Destroy() { veyr_Headset_destroy(h); }
        } destroy{headset};
        bool fetched = false;
        for (int i = 0; i < 500 && !fetched; ++i) {
            fetched = veyr_Headset_fetchEyeTrackingData(headset, nullptr) == Veyr_ErrorCode_None;
            if (!fetched)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!fetched)
            throw std::runtime_error("no eye-tracking record from the simulated service");

        measureWakes(state, poster.board(), [&]() -> std::optional<uint64_t> {
            Veyr_FrameTimestamp frame{};
            if (veyr_Headset_waitAndFetchNextEyeTrackingData(headset, &frame) != Veyr_ErrorCode_None)
                return std::nullopt;
            return frame.id;
        });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_EyeFrameWake)->Iterations(kWakes)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same wake-up with nothing but a named semaphore between the processes. Like
// the library's wait it first drops posts it came too late for, so that it too wakes for the
// next frame only.
void BM_EyeFrameWakeBaseline_BareSemaphore(benchmark::State& state)
{
    const std::string name = "/veyr-bench-wake-" + std::to_string(::getpid());
    sem_t* semaphore = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (semaphore == SEM_FAILED) {
        state.SkipWithError("sem_open failed");
        return;
    }
    try {
        Poster poster("bare", name);
        const WakeBoard& board = poster.board();
        measureWakes(state, board, [&]() -> std::optional<uint64_t> {
            while (::sem_trywait(semaphore) == 0) {
            }
            timespec deadline{};
            ::clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += 1;
            int result;
            while ((result = ::sem_timedwait(semaphore, &deadline)) != 0 && errno == EINTR) {
            }
            if (result != 0)
                return std::nullopt;
            return board.frameId.load(std::memory_order_relaxed);
        });
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    ::sem_close(semaphore);
    ::sem_unlink(name.c_str());
}
BENCHMARK(BM_EyeFrameWakeBaseline_BareSemaphore)->Iterations(kWakes)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
