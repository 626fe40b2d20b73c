// The polled sync wait of the macOS flavour: the time from a post made on another thread to
// the return of VeyrSyncSignal::waitForSignal, against a waiter blocked in a bare sem_timedwait
// on a named semaphore in the same run. The poster waits a varying 1 to 3 ms after the waiter
// has entered its wait, so posts land at every point of the poll's sleep. Reported as
// percentiles of the latency (the Time column is their mean), and the waiting thread's CPU time
// per second spent waiting.
#include "common/Log.h"
#include "common/VeyrSyncSignal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWakes = 1000;

int64_t monotonicNanos()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t threadCpuNanos()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The other thread: once the waiter says it is about to wait, sleeps a little, stamps the
// time and posts.
class Poster {
public:
    template <class Post>
    explicit Poster(Post post)
        : thread_([this, post] {
              int64_t delayMicros = 1000;
              while (!stop_) {
                  if (!armed_.exchange(false)) {
                      std::this_thread::sleep_for(std::chrono::microseconds(20));
                      continue;
                  }
                  std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
                  // 1000, 1037, ... 2999 µs: no fixed phase against the poll.
                  delayMicros = 1000 + (delayMicros - 1000 + 37) % 2000;
                  postNanos_ = monotonicNanos();
                  post();
              }
          })
    {
    }
    ~Poster()
    {
        stop_ = true;
        thread_.join();
    }
    void arm() { armed_ = true; }
    int64_t postNanos() const { return postNanos_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<int64_t> postNanos_{0};
    std::thread thread_;
};

template <class Wait>
void measure(benchmark::State& state, Poster& poster, Wait&& wait)
{
    std::vector<double> latencies;
    latencies.reserve(kWakes);
    int64_t cpu = 0;
    int64_t waited = 0;
    int failures = 0;
    for (auto _ : state) {
        poster.arm();
        const int64_t wallStart = monotonicNanos();
        const int64_t cpuStart = threadCpuNanos();
        const bool woken = wait();
        const int64_t now = monotonicNanos();
        cpu += threadCpuNanos() - cpuStart;
        waited += now - wallStart;
        if (!woken) {
            ++failures;
            state.SetIterationTime(0);
            continue;
        }
        const int64_t latency = now - poster.postNanos();
        latencies.push_back(static_cast<double>(latency));
        state.SetIterationTime(static_cast<double>(latency) * 1e-9);
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * double(latencies.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50) / 1000;
    state.counters["p99_us"] = at(0.99) / 1000;
    state.counters["max_us"] = latencies.empty() ? 0.0 : latencies.back() / 1000;
    // Milliseconds of the waiting thread's CPU per second it spent in the wait.
    state.counters["cpu_ms_per_s"] = waited > 0 ? 1000.0 * double(cpu) / double(waited) : 0.0;
    state.counters["failed_wakes"] = failures;
}

std::string semaphoreName(const char* tag) { return "vb" + std::to_string(::getpid()) + tag; }

void BM_PolledSyncWait(benchmark::State& state)
{
    const std::string name = semaphoreName("polled");
    {
        auto signal = Veyr::VeyrSyncSignal::create(name);
        Poster poster([&] { signal.signal(); });
        measure(state, poster, [&] { return signal.waitForSignal(std::chrono::milliseconds(200)) == Veyr::WaitResult(1); });
    }
    ::sem_unlink(Veyr::shorten(name).c_str());
}
BENCHMARK(BM_PolledSyncWait)->Iterations(kWakes)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same wake-up through a waiter the kernel wakes.
void BM_PolledSyncWaitBaseline_SemTimedWait(benchmark::State& state)
{
    const std::string name = "/" + semaphoreName("bare");
    sem_t* sem = ::sem_open(name.c_str(), O_CREAT, 0600, 0);
    if (sem == SEM_FAILED) {
        state.SkipWithError("sem_open failed");
        return;
    }
    {
        Poster poster([&] { ::sem_post(sem); });
        measure(state, poster, [&] {
            timespec deadline{};
            ::clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_nsec += 200'000'000;
            if (deadline.tv_nsec >= 1'000'000'000) {
                deadline.tv_nsec -= 1'000'000'000;
                ++deadline.tv_sec;
            }
            int rc;
            while ((rc = ::sem_timedwait(sem, &deadline)) != 0 && errno == EINTR) {
            }
            return rc == 0;
        });
    }
    ::sem_close(sem);
    ::sem_unlink(name.c_str());
}
BENCHMARK(BM_PolledSyncWaitBaseline_SemTimedWait)->Iterations(kWakes)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
