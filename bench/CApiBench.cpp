// The exported call frame on the hot path: veyr_Headset_getGazeVector after a fetch, against
// the work the frame cannot avoid (the headset object's own getGazeVector plus one typed read of
// the entry-line switch), at 1 and 8 threads on one handle. A real headset against the
// simulated service in this process.
#include "SimService.h"
#include "client/ClientHeadset.h"
#include "client/HandleRegistry.h"
#include "common/Config.h"

#include <VeyrClient.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// One service and one headset with a fetched eye record for the whole binary; ended at exit
// before the process-wide manager that the headset uses.
class BenchHeadset {
public:
    static BenchHeadset& instance()
    {
        static BenchHeadset bench;
        return bench;
    }
    Veyr_Headset handle() const { return handle_; }
    std::shared_ptr<Veyr::ClientHeadset> object() const { return Veyr::acquireHeadset(handle_); }

    ~BenchHeadset()
    {
        veyr_Headset_destroy(handle_);
        service_.reset();
        ::rmdir(dir_.c_str());
    }

private:
    BenchHeadset()
    {
        char pattern[] = "/tmp/veyr-bench-capi-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        const char* home = std::getenv("HOME");
        if (!home || std::strncmp(home, "/tmp/veyr-bench-home-", 21) != 0)
            ::setenv("HOME", dir_.c_str(), 1);
        const std::string socket = dir_ + "/VeyrService";
        ::setenv("VEYR_RUNTIME_IPC_PORT", socket.c_str(), 1);
        ::setenv("VEYR_AUTOSTART_SERVICE", "false", 1);
        ::unsetenv("VEYR_CLIENT_LOG_API_ENTRY_POINTS");
        VeyrSim::Options options;
        options.socketPath = socket;
        options.logCommands = false;
        service_ = std::make_unique<VeyrSim::SimService>(options);
        service_->start();
        if (veyr_createHeadset(Veyr_ClientCapabilities_EyeTracking, &handle_) != Veyr_ErrorCode_None)
            throw std::runtime_error("veyr_createHeadset failed");
        for (int i = 0; i < 500; ++i) {
            if (veyr_Headset_fetchEyeTrackingData(handle_, nullptr) == Veyr_ErrorCode_None)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("no eye-tracking record from the simulated service");
    }

    std::string dir_;
    std::unique_ptr<VeyrSim::SimService> service_;
    Veyr_Headset handle_ = nullptr;
};

} // namespace

static void BM_CApiGetGazeVector(benchmark::State& state)
{
    Veyr_Headset handle = BenchHeadset::instance().handle();
    Veyr_Vec3 gaze{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(veyr_Headset_getGazeVector(handle, Veyr_Eye_Left, &gaze));
        benchmark::DoNotOptimize(gaze);
    }
}
BENCHMARK(BM_CApiGetGazeVector)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: the operation itself plus the one configuration read every call makes.
static void BM_DirectGetGazeVectorPlusConfigRead(benchmark::State& state)
{
    std::shared_ptr<Veyr::ClientHeadset> headset = BenchHeadset::instance().object();
    Veyr_Vec3 gaze{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Veyr::Config<Veyr::ConfigKeys::logApiEntryPoints>::value());
        benchmark::DoNotOptimize(headset->getGazeVector(Veyr_Eye_Left, gaze));
        benchmark::DoNotOptimize(gaze);
    }
}
BENCHMARK(BM_DirectGetGazeVectorPlusConfigRead)->Threads(1)->Threads(8)->UseRealTime();
