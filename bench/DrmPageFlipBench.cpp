// A page flip reaching the present path that waits for it. A flip completion is written into
// the device (a pipe stands in for the DRM device node); the listener "veyrDRMFD", blocked in
// poll(), reads it through libdrm's event parser and its flip handler stamps the waiter. The
// writer times each event from just before its write until the flip is seen, and sends the
// next only then, so one event is in flight at a time. Read the ratios of the medians.
//   - Seen by a spinning waiter: the writing thread itself checks the waiter's flip time, against
//     a bare pipe write that wakes a thread blocked in poll(), which reads it and counts it.
//   - Seen by a blocked waiter: a present thread sleeps on the waiter's condition variable, as
//     a present path that waits for its flip would; against the same bare wake passed on to a
//     thread sleeping on a condition variable. Two wakes each, where the first has one.
#include "common/AppLifecycleManager.h"
#include "common/FileDescriptor.h"
#include "platform/linux/DRMPageFlipCallbackData.h"
#include "platform/linux/DrmDevice.h"
#include "platform/linux/DrmPageFlipListener.h"

#include <benchmark/benchmark.h>

#include <xf86drm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using Veyr::DRMPageFlipCallbackData;

int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

drm_event_vblank flipEvent(DRMPageFlipCallbackData* waiter)
{
    drm_event_vblank event{};
    event.base.type = DRM_EVENT_FLIP_COMPLETE;
    event.base.length = sizeof event;
    event.user_data = reinterpret_cast<uintptr_t>(waiter);
    return event;
}

// What a woken thread reports: how many wakes it has seen and when it saw the latest.
struct Wakes {
    std::atomic<uint64_t> count{0};
    std::atomic<int64_t> lastNanos{0};

    void note()
    {
        lastNanos.store(steadyNanos(), std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_release);
    }
    // Spins until wake number `expected` is in; its delay from start, in seconds.
    double awaitSince(uint64_t expected, int64_t start) const
    {
        while (count.load(std::memory_order_acquire) != expected)
            pause();
        return static_cast<double>(lastNanos.load(std::memory_order_relaxed) - start) * 1e-9;
    }
};

// A device pipe with the listener running on its read end.
struct ListenedDevice {
    ListenedDevice()
    {
        auto ends = Veyr::pipe();
        writeEnd = std::move(ends.second);
        listener = Veyr::startDrmPageFlipListener(lifecycle, std::make_shared<Veyr::DrmDevice>(std::move(ends.first)));
    }
    ~ListenedDevice() { listener.reset(); } // the listener leaves its loop; the manager joins it

    bool write(const drm_event_vblank& event) const
    {
        return ::write(writeEnd.get(), &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    }

    Veyr::FileDescriptor writeEnd;
    Veyr::AppLifecycleManager lifecycle{false};
    std::shared_ptr<Veyr::KillSignalSharedOwner> listener;
};

void BM_DrmPageFlipSeenBySpinningWaiter(benchmark::State& state)
{
    ListenedDevice device;
    DRMPageFlipCallbackData waiter;
    const drm_event_vblank event = flipEvent(&waiter);
    for (auto _ : state) {
        const int64_t start = steadyNanos();
        if (!device.write(event)) {
            state.SkipWithError("write failed");
            break;
        }
        // The present path's collection: take the new flip time and reset it for the next.
        for (;;) {
            {
                auto flipTime = waiter.flipTime.lock();
                if (*flipTime != DRMPageFlipCallbackData::invalid) {
                    *flipTime = DRMPageFlipCallbackData::invalid;
                    break;
                }
            }
            pause();
        }
        state.SetIterationTime(static_cast<double>(steadyNanos() - start) * 1e-9);
    }
}
BENCHMARK(BM_DrmPageFlipSeenBySpinningWaiter)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// The baseline: the same bytes through a pipe to a thread blocked in poll(), which reads them.
void BM_DrmPageFlipSeenBySpinningWaiterBaseline_PollAndRead(benchmark::State& state)
{
    auto ends = Veyr::pipe();
    Veyr::FileDescriptor writeEnd = std::move(ends.second);
    const Veyr::FileDescriptor readEnd = std::move(ends.first);
    std::atomic<uint64_t> read{0};
    std::thread reader([&] {
        drm_event_vblank event{};
        for (;;) {
            pollfd p{readEnd.get(), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 || ::read(readEnd.get(), &event, sizeof event) <= 0)
                return;
            read.fetch_add(1, std::memory_order_release);
        }
    });

    const drm_event_vblank event = flipEvent(nullptr);
    uint64_t sent = 0;
    for (auto _ : state) {
        const int64_t start = steadyNanos();
        if (::write(writeEnd.get(), &event, sizeof event) != static_cast<ssize_t>(sizeof event)) {
            state.SkipWithError("write failed");
            break;
        }
        ++sent;
        while (read.load(std::memory_order_acquire) != sent)
            pause();
        state.SetIterationTime(static_cast<double>(steadyNanos() - start) * 1e-9);
    }

    writeEnd.reset(); // the reader's next read sees the end of the pipe
    reader.join();
}
BENCHMARK(BM_DrmPageFlipSeenBySpinningWaiterBaseline_PollAndRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

void BM_DrmPageFlipWakesBlockedWaiter(benchmark::State& state)
{
    ListenedDevice device;
    DRMPageFlipCallbackData waiter;
    Wakes wakes;
    bool stop = false; // under the waiter's lock
    std::thread presenter([&] {
        auto flipTime = waiter.flipTime.lock();
        for (;;) {
            waiter.flipSignal.wait(flipTime.uniqueLock(),
                                   [&] { return stop || *flipTime != DRMPageFlipCallbackData::invalid; });
            if (stop)
                return;
            *flipTime = DRMPageFlipCallbackData::invalid;
            wakes.note();
        }
    });

    const drm_event_vblank event = flipEvent(&waiter);
    uint64_t sent = 0;
    for (auto _ : state) {
        const int64_t start = steadyNanos();
        if (!device.write(event)) {
            state.SkipWithError("write failed");
            break;
        }
        state.SetIterationTime(wakes.awaitSince(++sent, start));
    }

    {
        auto flipTime = waiter.flipTime.lock();
        stop = true;
    }
    waiter.flipSignal.notify_one();
    presenter.join();
}
BENCHMARK(BM_DrmPageFlipWakesBlockedWaiter)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// The baseline: the poll() thread passes each read on to a thread sleeping on a condition
// variable, as the flip handler does.
void BM_DrmPageFlipWakesBlockedWaiterBaseline_PollReadAndNotify(benchmark::State& state)
{
    auto ends = Veyr::pipe();
    Veyr::FileDescriptor writeEnd = std::move(ends.second);
    const Veyr::FileDescriptor readEnd = std::move(ends.first);
    std::mutex mutex;
    std::condition_variable signal;
    bool pending = false, stop = false; // under mutex
    Wakes wakes;
    std::thread reader([&] {
        drm_event_vblank event{};
        for (;;) {
            pollfd p{readEnd.get(), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 || ::read(readEnd.get(), &event, sizeof event) <= 0)
                return;
            {
                std::lock_guard<std::mutex> lock(mutex);
                pending = true;
            }
            signal.notify_one();
        }
    });
    std::thread sleeper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            signal.wait(lock, [&] { return stop || pending; });
            if (stop)
                return;
            pending = false;
            wakes.note();
        }
    });

    const drm_event_vblank event = flipEvent(nullptr);
    uint64_t sent = 0;
    for (auto _ : state) {
        const int64_t start = steadyNanos();
        if (::write(writeEnd.get(), &event, sizeof event) != static_cast<ssize_t>(sizeof event)) {
            state.SkipWithError("write failed");
            break;
        }
        state.SetIterationTime(wakes.awaitSince(++sent, start));
    }

    writeEnd.reset();
    reader.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    signal.notify_one();
    sleeper.join();
}
BENCHMARK(BM_DrmPageFlipWakesBlockedWaiterBaseline_PollReadAndNotify)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

} // namespace
