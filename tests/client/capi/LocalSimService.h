// The simulated runtime service in this process, on a socket in a fresh home directory, with
// the library pointed at it and autostart off: what the C-interface tests run against.
#pragma once

#include "SimService.h"
#include "support/TempHome.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace VeyrTest {

class LocalSimService {
public:
    LocalSimService()
    {
        const std::string socket = home_.path() + "/VeyrService";
        ::setenv("VEYR_RUNTIME_IPC_PORT", socket.c_str(), 1);
        ::setenv("VEYR_AUTOSTART_SERVICE", "false", 1);
        VeyrSim::Options options;
        options.socketPath = socket;
        options.logCommands = false;
        service_ = std::make_unique<VeyrSim::SimService>(options);
        service_->start();
    }

    VeyrSim::SimService& service() { return *service_; }
    void stop() { service_.reset(); }

private:
    TempHome home_;
    std::unique_ptr<VeyrSim::SimService> service_;
};

} // namespace VeyrTest
