// Recording one usage event through the hidden export (a name, two parameters and the
// session's standard parameters), against the same event built bare from the same C arrays
// (the parameters, the standard ones, a drawn identifier, the times), serialized as the event
// file holds it and queued under a mutex.
// The session benchmarks run while the worker writes batches, which a flusher asks for every
// 20 ms and whose files it removes, so neither memory nor the disk fills up.
#include "client/capi/HiddenEntryPoints.h"
#include "common/UUID.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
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

// The session's standard parameters, as a recorder holds them.
const std::map<std::string, std::string>& standardParams()
{
    static const std::map<std::string, std::string> params = {
        {"_exe", "veyr_bench"},
        {"_instId", "2c9e7b14-58a3-4d6f-b0e2-91f3a4c5d6e7"},
        {"_sessionId", "e4b8c2d1-6f7a-4391-8b5e-0a2c3d4e5f60"},
        {"_ver", "1.0.1"},
    };
    return params;
}

void appendU16(std::string& bytes, size_t n)
{
    bytes += static_cast<char>(n & 0xff);
    bytes += static_cast<char>(n >> 8);
}

// One event built bare from the C arrays, as the file holds it: the name and the parameter
// pairs taken into a map with the standard ones, the event's identifier drawn and written as
// text, its session time and wall time added, then every length-prefixed field serialized.
std::string serializedEvent(const char* name, const char* const* pairs, std::chrono::steady_clock::time_point start)
{
    std::map<std::string, std::string> params = standardParams();
    for (const char* const* pair = pairs; pair[0]; pair += 2)
        params[pair[0]] = pair[1];
    char idText[36];
    Veyr::toChars(Veyr::generateUUID(), false, idText);
    params["_evtId"] = std::string(idText, sizeof idText);
    params["_sessionDur"] = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    params["_time"] = std::to_string(static_cast<long>(std::time(nullptr)));
    std::string bytes;
    const size_t nameLength = std::strlen(name);
    appendU16(bytes, nameLength);
    bytes.append(name, nameLength);
    appendU16(bytes, params.size());
    for (const auto& param : params) {
        appendU16(bytes, param.first.size());
        bytes += param.first;
        appendU16(bytes, param.second.size());
        bytes += param.second;
    }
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

// Baseline: the same event serialized bare from the same C arrays, then queued under a mutex.
static void BM_AnalyticsRecordEventBaseline_SerializeAndQueue(benchmark::State& state)
{
    const auto start = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::deque<std::string> queue;
    for (auto _ : state) {
        std::string bytes = serializedEvent("BenchEvent", kParams, start);
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(bytes));
        // A worker would take the queue away; here it is freed in place now and then.
        if (queue.size() == 65536)
            queue.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnalyticsRecordEventBaseline_SerializeAndQueue);
