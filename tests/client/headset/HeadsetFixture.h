// A headset object against the simulated runtime service in this process: per-test HOME, the
// service's socket in a fresh directory, service autostart off.
#pragma once

#include "SimService.h"
#include "client/headset/ClientHeadsetImpl.h"
#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace VeyrTest {

class HeadsetFixture : public ::testing::Test {
protected:
    HeadsetFixture()
    {
        socketPath_ = home_.path() + "/VeyrService";
        {
            // The configuration store reports its first load from a thread of its own; let it
            // arrive before any test captures the log.
            LogCapture capture;
            (void)Veyr::Config<Veyr::ConfigKeys::runtimeServiceName>::value(); // not in the environment
            firstConfigLoadReport(capture);
        }
        // Through the store, which takes a write while threads of an earlier test read it.
        Veyr::Config<Veyr::ConfigKeys::runtimeIPCPort>::set(socketPath_);
        Veyr::Config<Veyr::ConfigKeys::autostartService>::set(false);
        // One capture for the whole test, made while no thread of ours runs: a sink registers
        // itself before it is fully built, so one must not be made while threads log.
        log_ = std::make_unique<LogCapture>();
        alm_ = std::make_unique<Veyr::AppLifecycleManager>(false);
        VeyrSim::Options options;
        options.socketPath = socketPath_;
        options.logCommands = false;
        service_ = std::make_unique<VeyrSim::SimService>(options);
    }
    ~HeadsetFixture() override
    {
        // The headset before its manager (which joins its threads), the service last.
        headset_.reset();
        alm_.reset();
        service_.reset();
        log_.reset();
    }

    void startService() { service_->start(); }

    Veyr::ClientHeadsetImpl& make(Veyr_ClientCapabilities caps, Veyr::ClientType type = Veyr::ClientType::Application)
    {
        headset_ = Veyr::ClientHeadset::make(*alm_, caps, type);
        if (!headset_)
            throw std::runtime_error("make returned nothing");
        return impl();
    }
    Veyr::ClientHeadsetImpl& impl() { return dynamic_cast<Veyr::ClientHeadsetImpl&>(*headset_); }

    // One heartbeat pass now, as the heartbeat thread runs it.
    Veyr_ErrorCode beat()
    {
        auto info = impl().heartbeatData()->heartbeatInfo.lock();
        return impl().sendHeartbeat(info);
    }
    // Slot state of one data type: its error, and the region name when open ("" closed).
    std::pair<Veyr_ErrorCode, std::string> slot(Veyr::DataType type)
    {
        auto memory = impl().heartbeatData()->sharedMemoryInfo.lock();
        const auto& s = memory->slots[static_cast<size_t>(type)];
        return {s.error, s.memory ? s.memory->address() : std::string()};
    }

    std::vector<Veyr::ServiceCommand> keepAlives() const
    {
        std::vector<Veyr::ServiceCommand> found;
        for (auto& c : service_->received())
            if (c.op() == Veyr::ServiceCommand::KEEPALIVE)
                found.push_back(c);
        return found;
    }

    // Cleared, not replaced, by tests that look for one step's lines.
    LogCapture& freshLog()
    {
        log_->clear();
        return *log_;
    }

    TempHome home_;
    std::unique_ptr<LogCapture> log_;
    std::string socketPath_;
    std::unique_ptr<VeyrSim::SimService> service_;
    std::unique_ptr<Veyr::AppLifecycleManager> alm_;
    std::unique_ptr<Veyr::ClientHeadset> headset_;
};

inline uint64_t mask(std::initializer_list<Veyr::HeadsetCapability> caps)
{
    return Veyr::HeadsetCapabilities(caps).mask();
}

inline int64_t millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace VeyrTest
