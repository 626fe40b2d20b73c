// A compositor client against the simulated compositor in this process: per-test HOME, the
// compositor's socket in it, one log capture for the whole test, and a check at the end that
// no block or frame-sync semaphore of the test is left in the system.
#pragma once

#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"
#include "client/compositor/CompositorClientData.h"
#include "client/compositor/linux/PlatformLayerBlock.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "common/ProcessUtils.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "common/linux/LinuxConfigKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <semaphore.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace VeyrTest {

namespace Sim = VeyrSim::Compositor;

// The system name of a frame-sync semaphore: the last 20 characters of GUID + "_frameSync".
inline std::string frameSyncSystemName(const std::string& guid)
{
    const std::string name = guid + "_frameSync";
    return name.size() > 20 ? name.substr(name.size() - 20) : name;
}

inline bool shmEntryExists(const std::string& entry)
{
    return ::access(("/dev/shm/" + entry).c_str(), F_OK) == 0;
}

inline bool semaphoreExists(const std::string& systemName)
{
    return shmEntryExists("sem." + systemName);
}

inline std::string shmEntry(std::string name)
{
    if (!name.empty() && name[0] == '/')
        name.erase(0, 1);
    return name;
}

// How many mappings of the process show the region of that name.
inline size_t mappingsOf(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    const std::string path = "/dev/shm/" + shmEntry(name);
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            ++n;
    return n;
}

class CompositorFixture : public ::testing::Test {
protected:
    CompositorFixture() : CompositorFixture(std::string()) {}
    // With HOME that far below the fresh directory (TempHome).
    explicit CompositorFixture(const std::string& homeBelow) : home_(homeBelow)
    {
        socketPath_ = home_.path() + "/VeyrCompositor";
        {
            // The configuration store reports its first load from a thread of its own; let it
            // arrive before the test's capture exists.
            LogCapture capture;
            (void)Veyr::Config<Veyr::ConfigKeys::compositorClientDetailedLogging>::value();
            firstConfigLoadReport(capture);
        }
        // Through the store, which takes a write while threads of an earlier test read it; the
        // keys a test sets for itself start from their defaults.
        Veyr::Config<Veyr::ConfigKeys::compositorClientPort>::set(socketPath_);
        Veyr::Config<Veyr::ConfigKeys::compositorClientSyncSubmit>::set(false);
        Veyr::Config<Veyr::ConfigKeys::renderTexturePortsDir>::set(
            Veyr::Details::ConfigDefault<Veyr::ConfigKeys::renderTexturePortsDir>::defaultValue());
        // Made while no thread of ours runs: a sink registers itself before it is fully built.
        log_ = std::make_unique<LogCapture>();
        alm_ = std::make_unique<Veyr::AppLifecycleManager>(false);
        Sim::Options options;
        options.socketPath = socketPath_;
        options.logRequests = false;
        compositor_ = std::make_unique<Sim::SimCompositor>(options);
    }

    ~CompositorFixture() override
    {
        client_.reset();
        std::set<std::string> guids;
        std::set<std::string> blocks;
        for (const auto& request : compositor_->received())
            if (request.has_clientguid())
                guids.insert(request.clientguid());
        for (const auto& layer : compositor_->layers())
            blocks.insert(layer.blockName);
        for (const std::string& offered : offeredBlocks())
            blocks.insert(offered);
        compositor_.reset();
        alm_.reset();
        for (const std::string& guid : guids) {
            if (orphanedFrameSyncs_.count(guid)) {
                ::sem_unlink(frameSyncSystemName(guid).c_str());
                continue;
            }
            EXPECT_FALSE(semaphoreExists(frameSyncSystemName(guid))) << "frame-sync semaphore left for " << guid;
        }
        for (const std::string& block : blocks)
            EXPECT_FALSE(shmEntryExists(shmEntry(block))) << "block left: " << block;
        log_.reset();
    }

    Veyr::VeyrCompositorClient& makeClient(bool ownSharedMem = false)
    {
        client_ = std::make_unique<Veyr::VeyrCompositorClient>(*alm_, ownSharedMem);
        return *client_;
    }

    // Starts the compositor and waits until the client is registered.
    void connect()
    {
        if (!compositor_->running())
            compositor_->start();
        ASSERT_TRUE(eventually([&] { return client_->isReady(); })) << "the client never connected";
    }

    Veyr_CompositorLayer createLayer(int32_t type = 0)
    {
        Veyr::VeyrCompositorLayerCreateInfo info;
        info.type = type;
        Veyr_CompositorLayer out{-1, -1, -1};
        client_->createLayer(info, out);
        return out;
    }

    std::vector<Veyr::CompositorClientRequest> received(Veyr::MessageType type) const
    {
        std::vector<Veyr::CompositorClientRequest> found;
        for (auto& request : compositor_->received())
            if (request.messagetype() == type)
                found.push_back(request);
        return found;
    }

    // The layers' GUIDs as the compositor registered them, in the order of creation.
    std::vector<std::string> layerGuids() const
    {
        std::vector<std::string> guids;
        for (auto& request : received(Veyr::NEW_CLIENT))
            if (request.has_clientguid() &&
                std::find(guids.begin(), guids.end(), request.clientguid()) == guids.end())
                guids.push_back(request.clientguid());
        return guids;
    }

    // The blocks the client made and offered in its layer registrations.
    std::vector<std::string> offeredBlocks() const
    {
        std::vector<std::string> names;
        for (auto& request : received(Veyr::NEW_CLIENT))
            if (request.clientinfo().has_sharedmemaddr())
                names.push_back(request.clientinfo().sharedmemaddr());
        return names;
    }

    std::string frameSyncName() const
    {
        auto signal = client_->data().frameSync.get();
        return signal ? signal->name() : std::string("INVALID");
    }

    // Lets teardown remove, rather than report, the name of the client's signal when its layer
    // is known at neither end. That happens when the compositor stops between answering the
    // layer's registration and the client making the signal: the client makes the name anew
    // after the compositor removed it, and when the restarted compositor, which never had the
    // layer, refuses its deletion, no one is left to remove the name; the client never does.
    void allowOrphanedFrameSync()
    {
        const std::string name = frameSyncName();
        const std::string suffix = "_frameSync";
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            return;
        const std::string guid = name.substr(0, name.size() - suffix.size());
        {
            auto table = client_->data().layers.lock();
            for (const auto& entry : table->layers)
                if (entry.second->guid == guid)
                    return;
        }
        for (const auto& layer : compositor_->layers())
            if (layer.guid == guid)
                return;
        orphanedFrameSyncs_.insert(guid);
    }

    bool logged(Veyr::LogLevel level, const std::string& text) const
    {
        return eventually([&] { return log_->contains(level, text); });
    }
    // A line of that level starting with the text.
    bool loggedPrefix(Veyr::LogLevel level, const std::string& prefix) const
    {
        return eventually([&] {
            for (const auto& line : log_->lines())
                if (line.first == level && line.second.rfind(prefix, 0) == 0)
                    return true;
            return false;
        });
    }

    TempHome home_;
    std::string socketPath_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<Veyr::AppLifecycleManager> alm_;
    std::unique_ptr<Sim::SimCompositor> compositor_;
    std::unique_ptr<Veyr::VeyrCompositorClient> client_;
    std::set<std::string> orphanedFrameSyncs_;
    const int32_t pid_ = Veyr::GetProcessId();
};

} // namespace VeyrTest
