// The exported call frame on the hot path: veyr_Headset_getGazeVector after a fetch, against
// the work the frame cannot avoid (the headset object's own getGazeVector plus one typed read of
// the entry-line switch), at 1 and 8 threads on one handle. A real headset against the
// simulated service in this process.
#include "BenchService.h"
#include "client/headset/ClientHeadset.h"
#include "client/capi/HandleRegistry.h"
#include "common/Config.h"

#include <VeyrClient.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

// One headset with a fetched eye record for the whole binary, made through the exported
// functions; destroyed at exit, before the simulated service it was made from.
class BenchHeadset {
public:
    static BenchHeadset& instance()
    {
        static BenchHeadset bench;
        return bench;
    }
    Veyr_Headset handle() const { return handle_; }
    std::shared_ptr<Veyr::ClientHeadset> object() const { return Veyr::acquireHeadset(handle_); }

    ~BenchHeadset() { veyr_Headset_destroy(handle_); }

private:
    BenchHeadset()
    {
        VeyrBench::BenchService::instance();
        if (veyr_createHeadset(Veyr_ClientCapabilities_EyeTracking, &handle_) != Veyr_ErrorCode_None)
            throw std::runtime_error("veyr_createHeadset failed");
        for (int i = 0; i < 500; ++i) {
            if (veyr_Headset_fetchEyeTrackingData(handle_, nullptr) == Veyr_ErrorCode_None)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("no eye-tracking record from the simulated service");
    }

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
static void BM_CApiGetGazeVectorBaseline_DirectPlusConfigRead(benchmark::State& state)
{
    std::shared_ptr<Veyr::ClientHeadset> headset = BenchHeadset::instance().object();
    Veyr_Vec3 gaze{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Veyr::Config<Veyr::ConfigKeys::logApiEntryPoints>::value());
        benchmark::DoNotOptimize(headset->getGazeVector(Veyr_Eye_Left, gaze));
        benchmark::DoNotOptimize(gaze);
    }
}
BENCHMARK(BM_CApiGetGazeVectorBaseline_DirectPlusConfigRead)->Threads(1)->Threads(8)->UseRealTime();
