// The pose read that ends the render-pose wait (the headset's pose fetch, then its head pose),
// on a compositor client made for a headset connected to the simulated runtime service in this
// process, against a bare copy of the same record out of the service's region under a
// process-shared mutex, with the same fields taken into a pose.
#include "BenchCompositor.h"
#include "ServerClientCommon/SharedMemory.h"
#include "client/compositor/CompositorClientData.h"
#include "client/headset/ClientHeadsetImpl.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <pthread.h>

namespace {

using namespace Veyr;

constexpr uint32_t kPoseCaps = Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_OrientationTracking |
                               Veyr_ClientCapabilities_PositionTracking;

// One client for the run, with the pose region opened again for the bare copy.
struct PoseSetup {
    PoseSetup()
        : client(VeyrBench::BenchCompositor::instance().makeClient(kPoseCaps)),
          poseRegion(std::make_unique<ConstSharedMemory>(
              VeyrBench::BenchService::instance().service().regionName(static_cast<int>(DataType::Poses)),
              sizeof(SharedMem::Poses_1)))
    {
    }

    ClientHeadset& headset() const { return *client->data().headset; }

    std::unique_ptr<VeyrCompositorClient> client;
    std::unique_ptr<ConstSharedMemory> poseRegion;
};

PoseSetup& poseSetup()
{
    static PoseSetup s;
    return s;
}

// What the wait does once the frame has come, with a pose pointer given.
void BM_RenderPoseRead(benchmark::State& state)
{
    ClientHeadset& headset = poseSetup().headset();
    for (auto _ : state) {
        Veyr_Pose pose{};
        pose.orientation.w = 1.0f;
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

// Baseline: the record's copied bytes out of the service's region into a page-aligned record,
// under a process-shared mutex of its own mapping, then slot 0's fields into a pose.
void BM_RenderPoseReadBaseline_ProcessSharedMutexCopy(benchmark::State& state)
{
    const void* source = poseSetup().poseRegion->dataPtr();
    SharedMemory shared(sizeof(pthread_mutex_t));
    auto* mutex = new (shared.dataPtr()) pthread_mutex_t;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    alignas(4096) SharedMem::Poses_1 record;
    for (auto _ : state) {
        pthread_mutex_lock(mutex);
        std::memcpy(static_cast<void*>(&record), source, offsetof(SharedMem::Poses_1, padding0));
        pthread_mutex_unlock(mutex);
        benchmark::ClobberMemory();
        const SharedMem::PoseSlot& slot = record.slots[0];
        if (slot.tracked == 0) {
            state.SkipWithError("the head is not tracked");
            break;
        }
        Veyr_Pose pose{};
        pose.id = record.frameId;
        pose.timestamp = record.poseTimestamp;
        pose.orientation = slot.orientation;
        pose.angularVelocity = slot.angularVelocity;
        pose.angularAcceleration = slot.angularAcceleration;
        pose.position = slot.position;
        pose.standingPosition = {slot.position.x, slot.standingHeight, slot.position.z};
        pose.velocity = slot.velocity;
        pose.acceleration = slot.acceleration;
        benchmark::DoNotOptimize(pose);
    }
    pthread_mutex_destroy(mutex);
}
BENCHMARK(BM_RenderPoseReadBaseline_ProcessSharedMutexCopy);

} // namespace
