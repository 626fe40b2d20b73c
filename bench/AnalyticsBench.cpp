// Recording one usage event through the hidden export (a name, two parameters and the
// session's standard parameters), against the floor of any recorder: the same finished bytes
// appended to a queue under a mutex plus the one 16-byte random draw of the event's identifier.
// The session benchmarks run while the worker writes batches, which a flusher asks for every
// 20 ms and whose files it removes, so neither memory nor the disk fills up.
#include "client/capi/HiddenEntryPoints.h"
#include "common/UUID.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <ftw.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The process's home, made private unless another benchmark of this binary already did.
void usePrivateHome()
{
    static const bool once = [] {
        const char* home = std::getenv("HOME");
        if (home && std::strncmp(home, "/tmp/veyr-bench", 15) == 0)
            return true;
        static char made[] = "/tmp/veyr-bench-home-XXXXXX";
        if (!::mkdtemp(made))
            throw std::runtime_error("mkdtemp failed");
        ::setenv("HOME", made, 1);
        std::atexit([] {
            ::nftw(made, [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
                   FTW_DEPTH | FTW_PHYS);
        });
        return true;
    }();
    (void)once;
}

void removeEventFiles()
{
    const std::string dir = analyticsDir(false);
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(d))
            if (std::strncmp(entry->d_name, "events-", 7) == 0)
                ::unlink((dir + "/" + entry->d_name).c_str());
        ::closedir(d);
    }
}

// One session for a benchmark run, with a thread that keeps the worker writing.
class BenchSession {
public:
    BenchSession()
    {
        usePrivateHome();
        ::setenv("VEYR_ANALYTICS_SESSION_UPDATE_INTERVAL_MS", "0", 1);
        ::unsetenv("VEYR_ANALYTICS_ENABLED");
        ::unsetenv("VEYR_ANALYTICS_LOGGING");
        handle_ = veyr_a_0();
        if (!handle_)
            throw std::runtime_error("veyr_a_0 gave no handle");
        flusher_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                veyr_a_4(handle_);
                removeEventFiles();
            }
        });
    }
    ~BenchSession()
    {
        stop_ = true;
        flusher_.join();
        veyr_a_1(handle_);
        removeEventFiles();
    }
    Veyr_AnalyticsSession handle() const { return handle_; }

private:
    Veyr_AnalyticsSession handle_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread flusher_;
};

const char* const kParams[] = {"level", "tutorial-2", "result", "completed", nullptr};

// The bytes the file holds for one such event with the session's parameters: what a recorder
// that had them finished already would append.
std::string finishedEventBytes()
{
    const std::map<std::string, std::string> params = {
        {"_evtId", "7d1f5a0e-3c2b-4e8f-9a61-0b5c4d3e2f10"},
        {"_exe", "veyr_bench"},
        {"_instId", "2c9e7b14-58a3-4d6f-b0e2-91f3a4c5d6e7"},
        {"_sessionDur", "123456"},
        {"_sessionId", "e4b8c2d1-6f7a-4391-8b5e-0a2c3d4e5f60"},
        {"_time", "1765700000"},
        {"_ver", "1.0.1"},
        {"level", "tutorial-2"},
        {"result", "completed"},
    };
    auto u16 = [](size_t n) { return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8)}; };
    std::string bytes = u16(10) + "BenchEvent" + u16(params.size());
    for (const auto& param : params)
        bytes += u16(param.first.size()) + param.first + u16(param.second.size()) + param.second;
    return bytes;
}

} // namespace

static void BM_AnalyticsRecordEvent(benchmark::State& state)
{
    static std::unique_ptr<BenchSession> session;
    if (state.thread_index() == 0)
        session = std::make_unique<BenchSession>();
    // Every thread starts its loop only once thread 0 is through its set-up (the library's
    // barrier), so the handle is there by then.
    for (auto _ : state)
        veyr_a_3(session->handle(), "BenchEvent", kParams);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        session.reset();
}
BENCHMARK(BM_AnalyticsRecordEvent)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: the finished bytes into a queue under a mutex, and the identifier's random draw.
static void BM_BareQueueAppendPlusRandomDraw(benchmark::State& state)
{
    const std::string bytes = finishedEventBytes();
    std::mutex mutex;
    std::deque<std::string> queue;
    for (auto _ : state) {
        Veyr::UUID id = Veyr::generateUUID();
        benchmark::DoNotOptimize(id);
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(bytes);
        // A worker would take the queue away; here it is freed in place now and then.
        if (queue.size() == 65536)
            queue.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareQueueAppendPlusRandomDraw);
