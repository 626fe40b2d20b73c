// The simulated compositor's timed work: one round of frame-sync posts per composited frame,
// and the threads that hold a block's lock for a while.
#include "SimCompositorImpl.h"

#include <algorithm>
#include <chrono>
#include <future>

namespace VeyrSim::Compositor {

namespace {

// Longer than any client waits for a block lock, so a client that holds one for good is
// noticed instead of hanging the holder.
constexpr std::chrono::milliseconds lockWait{1000};

} // namespace

void SimCompositor::Impl::frameLoop()
{
    if (options.frameRate <= 0) {
        waitForStop(-1);
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.frameRate));
    const auto start = Clock::now();
    for (int64_t frame = 1;; ++frame) {
        // Not while the reader copies a published buffer, which the client would otherwise
        // start to draw into (the round is late instead).
        copyGate.whenOpen([&] {
            // Read under the lock that setFrameSyncPaused takes, so that no round is still
            // posting once the pause has been set.
            std::lock_guard<std::mutex> lock(mutex);
            if (!frameSyncPaused) {
                for (const auto& entry : layers)
                    entry.second.frameSync->post();
                ++framesPosted;
            }
        });
        // Paced from the start, so that a late round does not slow the rate down.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + period * frame - Clock::now());
        if (waitForStop(static_cast<int>(std::max<int64_t>(0, left.count()))))
            return;
    }
}

void SimCompositor::Impl::readerLoop()
{
    if (!options.readFrames) {
        waitForStop(-1);
        return;
    }
    using Clock = std::chrono::steady_clock;
    // Frames are read even while no frame sync is posted: a client may submit all the same.
    const double rate = options.frameRate > 0 ? std::min(options.frameRate, 240.0) : 60.0;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    FrameReader reader(frameResults, options.pngDirectory, options.blockForm, &copyGate);
    const auto start = Clock::now();
    for (int64_t frame = 1;; ++frame) {
        std::vector<ReaderLayer> snapshot;
        {
            // Only copied under the registrations' lock: requests are never kept waiting on a
            // read or an import.
            std::lock_guard<std::mutex> lock(mutex);
            snapshot.reserve(layers.size());
            for (const auto& [guid, layer] : layers)
                snapshot.push_back({guid, layer.clientType, layer.block});
        }
        reader.tick(snapshot);
        snapshot.clear();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + period * frame - Clock::now());
        if (waitForStop(static_cast<int>(std::max<int64_t>(0, left.count()))))
            break;
    }
    reader.flush();
}

bool SimCompositor::Impl::holdLock(std::shared_ptr<LayerBlock> block, int64_t ms)
{
    std::promise<bool> held;
    std::future<bool> heldResult = held.get_future();
    {
        std::lock_guard<std::mutex> lock(holdersMutex);
        if (!holdersOpen)
            return false;
        for (auto it = holders.begin(); it != holders.end();) {
            if (it->done) {
                it->thread.join();
                it = holders.erase(it);
            } else {
                ++it;
            }
        }
        LockHolder& holder = holders.emplace_back();
        holder.thread = std::thread([this, &holder, block = std::move(block), ms, held = std::move(held)]() mutable {
            const bool taken = block->lock(lockWait);
            held.set_value(taken);
            if (taken) {
                waitForStop(static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
                block->unlock();
            }
            holder.done = true;
        });
    }
    return heldResult.get();
}

void SimCompositor::Impl::joinHolders()
{
    std::list<LockHolder> joining;
    {
        std::lock_guard<std::mutex> lock(holdersMutex);
        holdersOpen = false;
        joining.swap(holders);
    }
    for (LockHolder& holder : joining)
        holder.thread.join();
}

} // namespace VeyrSim::Compositor
