// Fetches from the runtime service's regions on headset objects connected to the simulated
// service in this process: one eye-tracking record against a bare copy under the same pin,
// one eye image against a bare memcpy, and the record fetch while the heartbeat keeps
// remapping the region (per-fetch percentiles).
#include "BenchService.h"
#include "ServerClientCommon/SharedMemory.h"
#include "client/headset/ClientHeadsetImpl.h"

#include "BarePin.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

using namespace Veyr;

constexpr int kEtResults = static_cast<int>(DataType::ETResults);
constexpr int kEyeImage = static_cast<int>(DataType::EyeImage);

// Two headsets: one reading eye-tracking records, one reading eye images only; and the regions
// they read, opened again for the bare copies.
struct FetchSetup {
    FetchSetup()
        : records(VeyrBench::BenchService::instance().makeHeadset(Veyr_ClientCapabilities_EyeTracking)),
          images(VeyrBench::BenchService::instance().makeHeadset(Veyr_ClientCapabilities_EyesImage)),
          etRegion(std::make_unique<ConstSharedMemory>(service().regionName(kEtResults),
                                                       sizeof(SharedMem::ETResults_2))),
          imageRegion(std::make_unique<ConstSharedMemory>(service().regionName(kEyeImage),
                                                          sizeof(SharedMem::EyeImage)))
    {
    }

    static VeyrSim::SimService& service() { return VeyrBench::BenchService::instance().service(); }

    std::unique_ptr<ClientHeadset> records;
    std::unique_ptr<ClientHeadset> images;
    std::unique_ptr<ConstSharedMemory> etRegion;
    std::unique_ptr<ConstSharedMemory> imageRegion;
};

FetchSetup& setup()
{
    static FetchSetup s;
    return s;
}

// A page-aligned buffer, as the headset's own copies are.
template <class T>
struct PageBuffer {
    PageBuffer() : data(static_cast<T*>(std::aligned_alloc(4096, (sizeof(T) + 4095) / 4096 * 4096)))
    {
        if (!data)
            throw std::bad_alloc();
    }
    ~PageBuffer() { std::free(data); }
    T* data;
};

void BM_FetchEyeTrackingRecord(benchmark::State& state)
{
    ClientHeadset& h = *setup().records;
    for (auto _ : state)
        benchmark::DoNotOptimize(h.fetchEyeTrackingData(nullptr));
}
BENCHMARK(BM_FetchEyeTrackingRecord);

// Baseline: the same bytes copied out of the same shared mapping under the same kind of guard
// the fetch takes, a pin rather than a lock (BarePin.h), into a page-aligned record, under the
// same exchange lock that the fetch holds while it writes its cached record.
void BM_FetchEyeTrackingRecordBaseline_RegionPinCopy(benchmark::State& state)
{
    VeyrBench::BarePin pin(setup().etRegion->dataPtr());
    VeyrBench::BareExchangeLock lock;
    PageBuffer<SharedMem::ETResults_2> copy;
    for (auto _ : state) {
        lock.lock();
        const bool copied = pin.copy(static_cast<void*>(copy.data), sizeof(SharedMem::ETResults_2));
        lock.unlock();
        if (!copied) {
            state.SkipWithError("nothing published");
            break;
        }
        benchmark::DoNotOptimize(copy.data);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FetchEyeTrackingRecordBaseline_RegionPinCopy);

void BM_FetchEyeImage(benchmark::State& state)
{
    ClientHeadset& h = *setup().images;
    for (auto _ : state)
        benchmark::DoNotOptimize(h.fetchEyeTrackingData(nullptr));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sizeof(SharedMem::EyeImage)));
}
BENCHMARK(BM_FetchEyeImage);

void BM_FetchEyeImageBaseline_Memcpy(benchmark::State& state)
{
    const void* source = setup().imageRegion->dataPtr();
    PageBuffer<SharedMem::EyeImage> copy;
    for (auto _ : state) {
        std::memcpy(static_cast<void*>(copy.data), source, sizeof(SharedMem::EyeImage));
        benchmark::DoNotOptimize(copy.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sizeof(SharedMem::EyeImage)));
}
BENCHMARK(BM_FetchEyeImageBaseline_Memcpy);

// Every 2 ms the service names the eye-tracking record's other region (a copy of the record)
// and a registration change makes the heartbeat beat at once, so the headset remaps the slot
// while the loop fetches. Each fetch is timed on its own.
void BM_FetchEyeTrackingRecordReport_WhileHeartbeatRemaps(benchmark::State& state)
{
    FetchSetup& s = setup();
    ClientHeadset& h = *s.records;
    SharedMemory other(sizeof(SharedMem::ETResults_2));
    std::memcpy(other.dataPtr(), s.etRegion->dataPtr(), sizeof(SharedMem::ETResults_2));
    const std::string names[2] = {s.service().regionName(kEtResults), other.address()};

    std::atomic<bool> stop{false};
    std::atomic<int64_t> remaps{0};
    std::thread remapper([&] {
        for (int flip = 1; !stop.load(); ++flip) {
            s.service().setRegionEntry(kEtResults, names[flip % 2]);
            h.registerCapabilities(Veyr_ClientCapabilities_OrientationTracking, false);
            h.unregisterCapabilities(Veyr_ClientCapabilities_OrientationTracking);
            ++remaps;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::vector<double> nanoseconds;
    nanoseconds.reserve(1 << 22);
    int failures = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Veyr_ErrorCode code = h.fetchEyeTrackingData(nullptr);
        const auto end = std::chrono::steady_clock::now();
        failures += code != Veyr_ErrorCode_None;
        if (nanoseconds.size() < nanoseconds.capacity())
            nanoseconds.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    stop = true;
    remapper.join();
    s.service().clearRegionEntries();
    h.registerCapabilities(Veyr_ClientCapabilities_OrientationTracking, false);
    h.unregisterCapabilities(Veyr_ClientCapabilities_OrientationTracking);

    std::sort(nanoseconds.begin(), nanoseconds.end());
    auto at = [&](double q) { return nanoseconds.empty() ? 0.0 : nanoseconds[size_t(q * double(nanoseconds.size() - 1))]; };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["p999_ns"] = at(0.999);
    state.counters["max_ns"] = nanoseconds.empty() ? 0.0 : nanoseconds.back();
    state.counters["remaps"] = static_cast<double>(remaps.load());
    state.counters["failed_fetches"] = failures;
}
BENCHMARK(BM_FetchEyeTrackingRecordReport_WhileHeartbeatRemaps)->MinTime(2.0);

} // namespace
