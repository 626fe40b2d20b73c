// The simulated runtime service the headset benchmarks run against: one per benchmark binary,
// in this process, with a socket in a directory of its own. Made on first use; it outlives
// whatever is made after it from it (static objects end in reverse order).
#pragma once

#include "SimService.h"
#include "client/headset/ClientHeadset.h"
#include "common/AppLifecycleManager.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace VeyrBench {

class BenchService {
public:
    static BenchService& instance()
    {
        static BenchService bench;
        return bench;
    }

    VeyrSim::SimService& service() { return *service_; }

    // A headset object whose first fetch has succeeded (its regions are mapped).
    std::unique_ptr<Veyr::ClientHeadset> makeHeadset(uint32_t caps)
    {
        auto headset = Veyr::ClientHeadset::make(*alm_, static_cast<Veyr_ClientCapabilities>(caps),
                                                 Veyr::ClientType::Application);
        for (int i = 0; i < 500 && headset->fetchEyeTrackingData(nullptr) != Veyr_ErrorCode_None; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (headset->fetchEyeTrackingData(nullptr) != Veyr_ErrorCode_None)
            throw std::runtime_error("the headset never got its regions from the simulated service");
        return headset;
    }

    ~BenchService()
    {
        alm_.reset();
        service_.reset();
        ::nftw(dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }

private:
    BenchService()
    {
        char pattern[] = "/tmp/veyr-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        // The configuration benchmark may have given the process an empty home already.
        const char* home = std::getenv("HOME");
        if (!home || std::strncmp(home, "/tmp/veyr-bench-home-", 21) != 0)
            ::setenv("HOME", dir_.c_str(), 1);
        const std::string socket = dir_ + "/VeyrService";
        ::setenv("VEYR_RUNTIME_IPC_PORT", socket.c_str(), 1);
        ::setenv("VEYR_AUTOSTART_SERVICE", "false", 1);
        ::unsetenv("VEYR_CLIENT_LOG_API_ENTRY_POINTS");
        VeyrSim::Options options;
        options.socketPath = socket;
        options.logCommands = false;
        service_ = std::make_unique<VeyrSim::SimService>(options);
        service_->start();
        alm_ = std::make_unique<Veyr::AppLifecycleManager>(false);
    }

    std::string dir_;
    std::unique_ptr<VeyrSim::SimService> service_;
    std::unique_ptr<Veyr::AppLifecycleManager> alm_;
};

} // namespace VeyrBench
