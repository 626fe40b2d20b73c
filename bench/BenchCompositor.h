// The simulated compositor the compositor benchmarks run against: one per benchmark binary, in
// this process, its socket in a directory of its own. It posts no frame-sync signal by itself;
// a benchmark that needs posts makes them. Made on first use, after the runtime service, so it
// ends before it. Compositors are made as an application makes them, through the exported
// functions from a headset handle.
#pragma once

#include "BenchService.h"
#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"
#include "client/capi/HandleRegistry.h"
#include "client/compositor/VeyrCompositorClient.h"

#include <VeyrClient.h>

#include <chrono>
#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace VeyrBench {

class BenchCompositor {
public:
    static BenchCompositor& instance()
    {
        static BenchCompositor bench;
        return bench;
    }

    VeyrSim::Compositor::SimCompositor& compositor() { return *compositor_; }
    const std::string& socketPath() const { return socketPath_; }

    ~BenchCompositor()
    {
        compositor_.reset();
        ::nftw(dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }

private:
    BenchCompositor()
    {
        BenchService::instance();
        char pattern[] = "/tmp/veyr-bench-compositor-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        socketPath_ = dir_ + "/VeyrCompositor";
        ::setenv("VEYR_COMPOSITOR_CLIENT_PORT", socketPath_.c_str(), 1);
        VeyrSim::Compositor::Options options;
        options.socketPath = socketPath_;
        options.logRequests = false;
        options.frameRate = 0;
        // The compositor's read-back of each published frame (two 9.2 MB copies) would run on
        // this process's cores inside the timed loops; no benchmark looks at the frames.
        options.readFrames = false;
        compositor_ = std::make_unique<VeyrSim::Compositor::SimCompositor>(options);
        compositor_->start();
    }

    std::string dir_;
    std::string socketPath_;
    std::unique_ptr<VeyrSim::Compositor::SimCompositor> compositor_;
};

// A headset handle and a compositor handle made from it, registered with the compositor, with
// one Base layer when asked for; all destroyed with it. The simulated compositor is made first,
// so it outlives the handles.
class BenchCompositorHandles {
public:
    BenchCompositorHandles(uint32_t headsetCaps, bool withLayer)
    {
        BenchCompositor::instance();
        if (veyr_createHeadset(static_cast<Veyr_ClientCapabilities>(headsetCaps), &headset_) != Veyr_ErrorCode_None)
            throw std::runtime_error("veyr_createHeadset failed");
        if (veyr_Headset_createCompositor(headset_, &compositor_) != Veyr_ErrorCode_None)
            throw std::runtime_error("veyr_Headset_createCompositor failed");
        bool ready = false;
        for (int i = 0; i < 500 && !ready; ++i) {
            if (veyr_Compositor_isReady(compositor_, &ready) != Veyr_ErrorCode_None || !ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ready)
            throw std::runtime_error("the compositor client never registered with the simulated compositor");
        if (withLayer) {
            const Veyr_CompositorLayerCreateInfo info{Veyr_CompositorLayerType_Base, false, Veyr_AlphaMode_Auto, false,
                                                      false};
            if (veyr_Compositor_createLayer(compositor_, &info, &layer_) != Veyr_ErrorCode_None || layer_.layerId <= 0)
                throw std::runtime_error("the simulated compositor made no layer");
        }
    }
    ~BenchCompositorHandles()
    {
        if (layer_.layerId > 0)
            veyr_Compositor_deleteLayer(compositor_, layer_.layerId);
        veyr_Compositor_destroy(compositor_);
        veyr_Headset_destroy(headset_);
    }
    BenchCompositorHandles(const BenchCompositorHandles&) = delete;
    BenchCompositorHandles& operator=(const BenchCompositorHandles&) = delete;

    Veyr_Headset headset() const { return headset_; }
    Veyr_Compositor compositor() const { return compositor_; }
    const Veyr_CompositorLayer& layer() const { return layer_; }
    // The objects behind the handles, for what a benchmark watches or reads beside the calls.
    std::shared_ptr<Veyr::ClientHeadset> headsetObject() const { return Veyr::acquireHeadset(headset_); }
    // A compositor handle's value is its client's address; the client lives until the destroy.
    Veyr::VeyrCompositorClient* client() const { return reinterpret_cast<Veyr::VeyrCompositorClient*>(compositor_); }

private:
    Veyr_Headset headset_ = nullptr;
    Veyr_Compositor compositor_ = nullptr;
    Veyr_CompositorLayer layer_{0, 0, 0};
};

} // namespace VeyrBench
