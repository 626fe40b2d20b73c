// The simulated compositor the compositor benchmarks run against: one per benchmark binary, in
// this process, its socket in a directory of its own under the runtime service's home. It posts
// no frame-sync signal by itself; a benchmark that needs posts makes them. Made on first use,
// after the runtime service, so it ends before it.
#pragma once

#include "BenchService.h"
#include "SimCompositor.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "common/AppLifecycleManager.h"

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

    // A client without a headset, registered with the compositor.
    std::unique_ptr<Veyr::VeyrCompositorClient> makeClient()
    {
        return ready(std::make_unique<Veyr::VeyrCompositorClient>(*alm_, false));
    }

    // A client of a headset that has fetched from the runtime service, registered.
    std::unique_ptr<Veyr::VeyrCompositorClient> makeClient(uint32_t headsetCaps)
    {
        std::shared_ptr<Veyr::ClientHeadset> headset = BenchService::instance().makeHeadset(headsetCaps);
        return ready(std::make_unique<Veyr::VeyrCompositorClient>(std::move(headset)));
    }

    ~BenchCompositor()
    {
        compositor_.reset();
        alm_.reset();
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
        compositor_ = std::make_unique<VeyrSim::Compositor::SimCompositor>(options);
        compositor_->start();
        alm_ = std::make_unique<Veyr::AppLifecycleManager>(false);
    }

    static std::unique_ptr<Veyr::VeyrCompositorClient> ready(std::unique_ptr<Veyr::VeyrCompositorClient> client)
    {
        for (int i = 0; i < 500 && !client->isReady(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!client->isReady())
            throw std::runtime_error("the compositor client never registered with the simulated compositor");
        return client;
    }

    std::string dir_;
    std::string socketPath_;
    std::unique_ptr<VeyrSim::Compositor::SimCompositor> compositor_;
    std::unique_ptr<Veyr::AppLifecycleManager> alm_;
};

} // namespace VeyrBench
