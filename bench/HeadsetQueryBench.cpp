// An application's per-frame hot path: fetch the eye-tracking record, then ask the gaze
// getters, on a headset object connected to the simulated service in this process; next to
// a bare copy of the same record out of the same region with the same checks.
#include "SimService.h"
#include "ServerClientCommon/SharedMemory.h"
#include "client/ClientHeadsetImpl.h"
#include "common/AppLifecycleManager.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace Veyr;

constexpr uint32_t kCaps = Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_GazeDepth;

// One service and one headset for the whole run, made on first use and taken down at exit.
struct Setup {
    Setup()
    {
        char pattern[] = "/tmp/veyr-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        ::setenv("HOME", dir.c_str(), 1);
        const std::string socket = dir + "/VeyrService";
        ::setenv("VEYR_RUNTIME_IPC_PORT", socket.c_str(), 1);
        ::setenv("VEYR_AUTOSTART_SERVICE", "false", 1);
        VeyrSim::Options options;
        options.socketPath = socket;
        options.logCommands = false;
        service = std::make_unique<VeyrSim::SimService>(options);
        service->start();
        alm = std::make_unique<AppLifecycleManager>(false);
        headset = ClientHeadset::make(*alm, static_cast<Veyr_ClientCapabilities>(kCaps), ClientType::Application);
        for (int i = 0; i < 500 && headset->fetchEyeTrackingData(nullptr) != Veyr_ErrorCode_None; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (headset->fetchEyeTrackingData(nullptr) != Veyr_ErrorCode_None)
            throw std::runtime_error("the headset never got its eye-tracking region");
        region = std::make_unique<ConstSharedMemory>(service->regionName(static_cast<int>(DataType::ETResults)),
                                                     sizeof(SharedMem::ETResults_2));
    }
    ~Setup()
    {
        region.reset();
        headset.reset();
        alm.reset();
        service.reset();
        ::nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }

    std::string dir;
    std::unique_ptr<VeyrSim::SimService> service;
    std::unique_ptr<AppLifecycleManager> alm;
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

// Baseline: the same 4096 bytes copied straight out of the mapped region, no lock, no
// capability check, then the same reads with the same usable-error checks.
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
