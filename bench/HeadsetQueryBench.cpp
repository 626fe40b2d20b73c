// An application's per-frame hot path: fetch the eye-tracking record, then ask the gaze
// getters, on a headset object connected to the simulated service in this process; next to
// the same work written bare: the same copy of the same record under one uncontended exchange
// lock, with the same capability and usability checks.
#include "BarePin.h"
#include "BenchService.h"
#include "ServerClientCommon/SharedMemory.h"
#include "client/headset/ClientHeadsetImpl.h"

#include <benchmark/benchmark.h>

#include <atomic>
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

// The work of the library's fetch and getters, written bare: the capability mask read and
// checked, one uncontended exchange lock around the copy, the copy under the same pin into a
// page-aligned record (BarePin.h), the gazed-object and image capabilities asked; then each
// getter checks its capability and the record's usability before it reads its fields.
struct BareHeadset {
    std::atomic<uint32_t> capabilities{kCaps};
    std::atomic<bool> taken{false};
    struct alignas(4096) {
        SharedMem::ETResults_2 value;
        Veyr_ErrorCode error = Veyr_ErrorCode_Data_NoUpdate;
    } cache;

    bool has(uint32_t capability) const { return (capabilities.load(std::memory_order_relaxed) & capability) != 0; }
    const SharedMem::ETResults_2* record(Veyr_ErrorCode& error) const
    {
        if (!has(Veyr_ClientCapabilities_EyeTracking)) {
            error = Veyr_ErrorCode_API_NotRegistered;
            return nullptr;
        }
        if (!usable(cache.error)) {
            error = cache.error;
            return nullptr;
        }
        return &cache.value;
    }
};

[[gnu::noinline]] Veyr_ErrorCode bareFetch(BareHeadset& h, VeyrBench::BarePin& pin)
{
    const uint32_t capabilities = h.capabilities.load(std::memory_order_relaxed);
    constexpr uint32_t kinds = Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_GazeDepth |
                               Veyr_ClientCapabilities_EyesImage;
    const uint32_t kind = capabilities & kinds;
    if (kind == 0)
        return Veyr_ErrorCode_API_NotRegistered;
    if (kind == Veyr_ClientCapabilities_EyesImage)
        return Veyr_ErrorCode_UnknownError;
    Veyr_ErrorCode error;
    while (h.taken.exchange(true, std::memory_order_acquire))
        ;
    error = h.cache.error = pin.copy(static_cast<void*>(&h.cache.value), sizeof h.cache.value)
                                ? Veyr_ErrorCode_None
                                : Veyr_ErrorCode_Data_NoUpdate;
    if (capabilities & Veyr_ClientCapabilities_GazedObjectDetection)
        benchmark::DoNotOptimize(error);
    h.taken.store(false, std::memory_order_release);
    if (capabilities & Veyr_ClientCapabilities_EyesImage)
        benchmark::DoNotOptimize(error);
    return error;
}

template <class Field>
[[gnu::noinline]] Veyr_ErrorCode bareGet(const BareHeadset& h, Field field)
{
    Veyr_ErrorCode error;
    const SharedMem::ETResults_2* r = h.record(error);
    if (!r)
        return error;
    return field(*r);
}

// Baseline: the library's fetch and six getters as written above, each getter a call of its
// own as the library's are.
void BM_HeadsetFetchThenGazeBaseline_ExchangeLockCopy(benchmark::State& state)
{
    VeyrBench::BarePin pin(setup().region->dataPtr());
    BareHeadset h;
    GazeFrame f{};
    for (auto _ : state) {
        int errors = bareFetch(h, pin);
        errors |= bareGet(h, [&](const SharedMem::ETResults_2& r) {
            f.ray = r.gazeRay;
            return static_cast<Veyr_ErrorCode>(r.gazeRayError);
        });
        errors |= bareGet(h, [&](const SharedMem::ETResults_2& r) {
            f.depth = r.gazeDepth;
            return static_cast<Veyr_ErrorCode>(r.gazeDepthError);
        });
        errors |= bareGet(h, [&](const SharedMem::ETResults_2& r) {
            f.gaze[0] = r.left.gazeVector;
            return static_cast<Veyr_ErrorCode>(r.left.gazeVectorError);
        });
        errors |= bareGet(h, [&](const SharedMem::ETResults_2& r) {
            f.gaze[1] = r.right.gazeVector;
            return static_cast<Veyr_ErrorCode>(r.right.gazeVectorError);
        });
        errors |= bareGet(h, [&](const SharedMem::ETResults_2& r) {
            f.screen[0] = r.left.gazeScreenPosition;
            return static_cast<Veyr_ErrorCode>(r.left.gazeScreenPositionError);
        });
        errors |= bareGet(h, [&](const SharedMem::ETResults_2& r) {
            f.screen[1] = r.right.gazeScreenPosition;
            return static_cast<Veyr_ErrorCode>(r.right.gazeScreenPositionError);
        });
        benchmark::DoNotOptimize(errors);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_HeadsetFetchThenGazeBaseline_ExchangeLockCopy);

} // namespace
