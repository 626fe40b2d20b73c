// The simulated compositor's state and threads, shared by the files that run them:
// SimCompositor.cpp (start, stop, accepting connections, the interface), SimCompositorRequests.cpp
// (answering requests, misbehaving), SimRegistrations.cpp (processes and layers) and
// SimFrameSync.cpp (posting frame sync, holding block locks, the frame reader's thread).
// Private to them.
#pragma once

#include "SimCompositor.h"
#include "SimFrameReader.h"
#include "SimFraming.h"
#include "SimListener.h"
#include "SimLayerBlock.h"

#include "common/FileDescriptor.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace VeyrSim::Compositor {

// One line on stderr, prefixed with the program's name.
void writeLine(const std::string& line);

struct SimCompositor::Impl {
    struct Layer {
        int64_t processId = 0;
        int32_t clientType = 0;
        std::shared_ptr<LayerBlock> block;
        std::unique_ptr<FrameSyncSemaphore> frameSync;
    };
    // A thread holding one block's lock; the block stays mapped while it is held.
    struct LockHolder {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    explicit Impl(Options o);

    Options options;

    mutable std::mutex mutex; // guards everything below but the thread-owned parts
    bool running = false;
    std::vector<Fault> faults;
    std::vector<Veyr::CompositorClientRequest> received;
    int32_t width;
    int32_t height;
    std::set<int64_t> processes;
    std::map<std::string, Layer> layers; // by GUID
    unsigned instance = 0;               // of the current run, in block names
    unsigned blocksMade = 0;             // in this run
    bool frameSyncPaused = false;
    uint64_t releases = 0; // calls of releaseReplies, which AwaitRelease waits to see grow


    std::atomic<uint64_t> framesPosted{0};
    FrameResults frameResults; // kept across restarts
    CopyGate copyGate;         // frame-sync posts wait for the reader's copies

    // Owned between start and stop.
    SimListener listener;
    std::thread frameThread;
    std::thread readerThread;
    std::mutex holdersMutex;
    bool holdersOpen = false; // guarded by holdersMutex: closed while stop() joins them
    std::list<LockHolder> holders;

    // SimCompositor.cpp
    void start();
    void stop();
    // Waits until the compositor stops or `ms` pass (ms < 0: until it stops). True when stopping.
    bool waitForStop(int ms) const { return listener.waitForStop(ms); }

    // SimCompositorRequests.cpp
    void serve(int fd);
    // Also returns, in `releasesSeen`, the releases made so far, read with the faults taken.
    std::vector<Fault> takeFaults(const Veyr::CompositorClientRequest* request, uint64_t& releasesSeen);
    // Until releaseReplies is called after `releasesSeen` was read; true when stopping instead.
    bool waitForRelease(uint64_t releasesSeen) const;
    void logRequest(const Frame& frame, const Veyr::CompositorClientRequest* request, size_t faultCount);

    // SimRegistrations.cpp: act on a request and fill the reply (its messageType is set).
    // `undersize` is the size of a block made for a new layer, 0 for the layout's.
    void answer(const Veyr::CompositorClientRequest& request, size_t undersize,
                Veyr::CompositorServiceReply& reply);
    void newLayer(const Veyr::CompositorClientRequest& request, size_t undersize,
                  Veyr::CompositorServiceReply& reply);
    std::string nextBlockName();

    // SimFrameSync.cpp
    void frameLoop();
    // Reads every layer's frames once per frame, with a FrameReader of its own that lives
    // until stop.
    void readerLoop();
    // Takes the block's lock on a thread of its own, holds it for `ms` or until stop; true once
    // held, false when it was not free within a second.
    bool holdLock(std::shared_ptr<LayerBlock> block, int64_t ms);
    void joinHolders();
};

} // namespace VeyrSim::Compositor
