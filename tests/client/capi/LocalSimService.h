// The simulated runtime service in this process, on a socket in a fresh home directory, with
// the library pointed at it and autostart off: what the C-interface tests run against.
#pragma once

#include "SimService.h"
#include "support/TempHome.h"
#include "common/Config.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace VeyrTest {

class LocalSimService {
public:
    // Later leaves the start to the test, for one that has more to make first.
    enum class Start { Now, Later };

    explicit LocalSimService(Start when = Start::Now)
    {
        const std::string socket = home_.path() + "/VeyrService";
        // Through the store, which takes a write while threads of an earlier test read it.
        Veyr::Config<Veyr::ConfigKeys::runtimeIPCPort>::set(socket);
        Veyr::Config<Veyr::ConfigKeys::autostartService>::set(false);
        VeyrSim::Options options;
        options.socketPath = socket;
        options.logCommands = false;
        service_ = std::make_unique<VeyrSim::SimService>(options);
        if (when == Start::Now)
            service_->start();
    }

    void start() { service_->start(); }
    VeyrSim::SimService& service() { return *service_; }
    void stop() { service_.reset(); }

private:
    TempHome home_;
    std::unique_ptr<VeyrSim::SimService> service_;
};

} // namespace VeyrTest
