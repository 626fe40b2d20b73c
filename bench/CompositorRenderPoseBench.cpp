// The pose read that ends the render-pose wait (the headset's pose fetch, then its head pose),
// on the headset of a compositor, connected to the simulated runtime service in this process,
// against a bare copy of the same record out of the service's region under the same pin and
// lock, with the same fields taken into a pose. Also the time from the compositor's
// frame-sync post to the return of veyr_Compositor_waitForRenderPose with the pose, per frame.
#include "BarePin.h"
#include "BenchCompositor.h"
#include "ServerClientCommon/SharedMemory.h"
#include "client/compositor/CompositorClientData.h"
#include "client/headset/ClientHeadsetImpl.h"
#include "common/Config.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Veyr;

constexpr uint32_t kPoseCaps = Veyr_ClientCapabilities_OrientationTracking | Veyr_ClientCapabilities_PositionTracking;

// One headset and a compositor with a layer for the run, the headset's first pose fetch done;
// the pose region opened again for the bare copy.
struct PoseSetup {
    PoseSetup()
        : handles(kPoseCaps, true), headset(handles.headsetObject()),
          poseRegion(std::make_unique<ConstSharedMemory>(
              VeyrBench::BenchService::instance().service().regionName(static_cast<int>(DataType::Poses)),
              sizeof(SharedMem::Poses_1)))
    {
        for (int i = 0; i < 500 && headset->fetchPoseData(nullptr) != Veyr_ErrorCode_None; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (headset->fetchPoseData(nullptr) != Veyr_ErrorCode_None)
            throw std::runtime_error("the headset never got its pose region from the simulated service");
    }

    VeyrBench::BenchCompositorHandles handles;
    std::shared_ptr<ClientHeadset> headset;
    std::unique_ptr<ConstSharedMemory> poseRegion;
};

PoseSetup& poseSetup()
{
    static PoseSetup s;
    return s;
}

// What the wait does once the frame has come, with a pose pointer given. The pose is the
// application's, made once as an application makes it; both sides write every field of it.
void BM_RenderPoseRead(benchmark::State& state)
{
    ClientHeadset& headset = *poseSetup().headset;
    Veyr_Pose pose{};
    for (auto _ : state) {
        Veyr_ErrorCode code = headset.fetchPoseData(nullptr);
        if (code == Veyr_ErrorCode_None)
            code = headset.getHMDPose(pose);
        if (code != Veyr_ErrorCode_None) {
            state.SkipWithError("the pose read failed");
            break;
        }
        benchmark::DoNotOptimize(pose);
    }
}
BENCHMARK(BM_RenderPoseRead);

// The standing position's offsets, read once from the configuration as the headset reads them.
struct BareStandingOffsets {
    float horizontal = Config<ConfigKeys::positionTrackingCameraHorizOffset>::value();
    float floor = Config<ConfigKeys::positionTrackingCameraFloorOffset>::value();
    float depth = Config<ConfigKeys::positiontrackingCameraDepthOffset>::value();
};

// Baseline: the record's copied bytes out of the service's region into a page-aligned record,
// under the same kind of guard, the same exchange lock and with the same copy as the fetch
// (BarePin.h), then slot 0's fields into a pose, the standing position moved by the offsets.
void BM_RenderPoseReadBaseline_RegionPinCopy(benchmark::State& state)
{
    VeyrBench::BarePin pin(poseSetup().poseRegion->dataPtr());
    VeyrBench::BareExchangeLock lock;
    static const BareStandingOffsets offsets;
    alignas(4096) SharedMem::Poses_1 record;
    Veyr_Pose pose{};
    for (auto _ : state) {
        lock.lock();
        const bool copied = pin.copy(static_cast<void*>(&record), SharedMem::posesCopiedSize);
        lock.unlock();
        if (!copied) {
            state.SkipWithError("nothing published");
            break;
        }
        benchmark::ClobberMemory();
        const SharedMem::PoseSlot& slot = record.slots[0];
        if (slot.tracked == 0) {
            state.SkipWithError("the head is not tracked");
            break;
        }
        pose.id = record.frameId;
        pose.timestamp = record.poseTimestamp;
        pose.orientation = slot.orientation;
        pose.angularVelocity = slot.angularVelocity;
        pose.angularAcceleration = slot.angularAcceleration;
        pose.position = slot.position;
        pose.standingPosition = {slot.position.x + offsets.horizontal, slot.standingHeight + offsets.floor,
                                 slot.position.z + offsets.depth};
        pose.velocity = slot.velocity;
        pose.acceleration = slot.acceleration;
        benchmark::DoNotOptimize(pose);
    }
}
BENCHMARK(BM_RenderPoseReadBaseline_RegionPinCopy);

// Whether the thread sleeps in the kernel: its state letter in /proc is S. The client's flag is
// raised just before the semaphore wait, so the flag alone would let a post land before the
// thread sleeps and time a wait that never blocked.
bool threadSleeps(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The name in parentheses may hold spaces; the state follows its closing one.
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 3, ") S") == 0;
}

// A thread plays the compositor: once the client's thread sleeps in the wait, it notes the time
// and posts the frame-sync semaphore, opened by its name as the compositor opens it. Each
// iteration's time is that post to the wait's return with the pose. A wait that ended at its
// time-out before the post (the poster descheduled that long) is counted apart, timed from its
// start.
void BM_RenderPoseReadReport_WakeLatency(benchmark::State& state)
{
    const Veyr_Compositor compositor = poseSetup().handles.compositor();
    const std::shared_ptr<VeyrSyncSignal> waited = poseSetup().handles.client()->data().frameSync.get();
    if (!waited) {
        state.SkipWithError("no frame-sync signal");
        return;
    }
    VeyrSyncSignal compositorSide = VeyrSyncSignal::open(waited->name());

    using Clock = std::chrono::steady_clock;
    const pid_t waiter = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> postedAt{0};
    // At most one post per wait, and none before the wait before it has returned.
    std::atomic<uint64_t> returned{0};
    std::atomic<uint64_t> posted{0};
    std::thread poster([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (returned.load(std::memory_order_acquire) < posted.load(std::memory_order_relaxed) ||
                !waited->isWaiting() || !threadSleeps(waiter)) {
                std::this_thread::yield();
                continue;
            }
            postedAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            posted.fetch_add(1, std::memory_order_release);
            compositorSide.signal();
        }
    });

    std::vector<double> microseconds;
    microseconds.reserve(1 << 20);
    int failures = 0;
    int timeOuts = 0;
    for (auto _ : state) {
        Veyr_Pose pose{};
        const uint64_t waits = returned.load(std::memory_order_relaxed);
        const int64_t start = Clock::now().time_since_epoch().count();
        failures += veyr_Compositor_waitForRenderPose(compositor, &pose) != Veyr_ErrorCode_None;
        const int64_t now = Clock::now().time_since_epoch().count();
        const bool wasPosted = posted.load(std::memory_order_acquire) > waits;
        const int64_t from = wasPosted ? postedAt.load(std::memory_order_relaxed) : start;
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::duration(now - from)).count();
        returned.fetch_add(1, std::memory_order_release);
        state.SetIterationTime(elapsed / 1e6);
        if (!wasPosted)
            ++timeOuts;
        else if (microseconds.size() < microseconds.capacity())
            microseconds.push_back(elapsed);
        benchmark::DoNotOptimize(pose);
    }
    stop = true;
    poster.join();

    std::sort(microseconds.begin(), microseconds.end());
    auto at = [&](double q) {
        return microseconds.empty() ? 0.0 : microseconds[size_t(q * double(microseconds.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = microseconds.empty() ? 0.0 : microseconds.back();
    state.counters["failed_waits"] = failures;
    state.counters["timed_out_waits"] = timeOuts;
}
BENCHMARK(BM_RenderPoseReadReport_WakeLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace
