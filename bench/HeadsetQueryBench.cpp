// An application's per-frame hot path: fetch the eye-tracking record, then ask the gaze
// getters, on a headset object connected to the simulated service in this process; next to
// a bare copy of the same record out of the same region with the same checks.
#include "BenchService.h"
#include "ServerClientCommon/SharedMemory.h"
#include "client/headset/ClientHeadsetImpl.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

using namespace Veyr;

constexpr uint32_t kCaps = Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_GazeDepth;

// One headset for the whole run; the region it reads, opened again for the bare copy.
struct Setup {
    Setup()
        : headset(VeyrBench::BenchService::instance().makeHeadset(kCaps)),
          region(std::make_unique<ConstSharedMemory>(
              VeyrBench::BenchService::instance().service().regionName(static_cast<int>(DataType::ETResults)),
              sizeof(SharedMem::ETResults_2)))
    {
    }

    std::unique_ptr<ClientHeadset> headset;
    std::unique_ptr<ConstSharedMemory> region;
};

Setup& setup()
{
    static Setup s;
    return s;
}

// The frame an application reads: combined ray and depth, both gaze vectors, both screen positions.
struct GazeFrame {
    Veyr_Ray ray;
    float depth;
    Veyr_Vec3 gaze[2];
    Veyr_Vec2 screen[2];
};

void BM_HeadsetFetchThenGaze(benchmark::State& state)
{
    ClientHeadset& h = *setup().headset;
    GazeFrame f{};
    for (auto _ : state) {
        int errors = h.fetchEyeTrackingData(nullptr);
        errors |= h.getCombinedGazeRay(f.ray);
        errors |= h.getCombinedGazeDepth(f.depth);
        errors |= h.getGazeVector(Veyr_Eye_Left, f.gaze[0]);
        errors |= h.getGazeVector(Veyr_Eye_Right, f.gaze[1]);
        errors |= h.getGazeScreenPosition(Veyr_Eye_Left, f.screen[0]);
        errors |= h.getGazeScreenPosition(Veyr_Eye_Right, f.screen[1]);
        benchmark::DoNotOptimize(errors);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_HeadsetFetchThenGaze);

inline bool usable(Veyr_ErrorCode e)
{
    return e == Veyr_ErrorCode_None || e == Veyr_ErrorCode_Data_LowAccuracy;
}

// Baseline: the same 4096 bytes copied straight out of the mapped region into a page-aligned
// record (as the headset's own copy is), no lock, no capability check, then the same reads with
// the same usable-error checks.
void BM_HeadsetFetchThenGazeBaseline_BareCopy(benchmark::State& state)
{
    const void* source = setup().region->dataPtr();
    alignas(4096) SharedMem::ETResults_2 r;
    GazeFrame f{};
    for (auto _ : state) {
        std::memcpy(static_cast<void*>(&r), source, sizeof r);
        // The whole record is copied, as the fetch copies it, not only the fields read below.
        benchmark::DoNotOptimize(&r);
        benchmark::ClobberMemory();
        int errors = 0;
        if (usable(Veyr_ErrorCode_None)) {
            f.ray = r.gazeRay;
            errors |= r.gazeRayError;
            f.depth = r.gazeDepth;
            errors |= r.gazeDepthError;
            f.gaze[0] = r.left.gazeVector;
            errors |= r.left.gazeVectorError;
            f.gaze[1] = r.right.gazeVector;
            errors |= r.right.gazeVectorError;
            f.screen[0] = r.left.gazeScreenPosition;
            errors |= r.left.gazeScreenPositionError;
            f.screen[1] = r.right.gazeScreenPosition;
            errors |= r.right.gazeScreenPositionError;
        }
        benchmark::DoNotOptimize(errors);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_HeadsetFetchThenGazeBaseline_BareCopy);

} // namespace
