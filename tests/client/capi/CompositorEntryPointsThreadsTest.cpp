// ctest-labels: unit threads
// One compositor driven through the C functions from several threads at once while the
// simulated compositor goes away and comes back: frames submitted on one thread (through the
// submission tests' backend given to the client behind the handle), render poses waited for,
// layers made and deleted, the state read, and other compositors of the same headset made and
// ended beside it. Run under ThreadSanitizer; here every call must also give a code it may give.
#include "LocalSimService.h"
#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"
#include "client/compositor/SubmissionBackend.h"
#include "client/compositor/CompositorClientData.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "common/AppLifecycleManager.h"
#include "support/Eventually.h"
#include "support/TempHome.h"
#include "common/Config.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

using VeyrTest::eventually;
namespace Sim = VeyrSim::Compositor;

namespace {

const auto kPoseCapabilities = static_cast<Veyr_ClientCapabilities>(Veyr_ClientCapabilities_OrientationTracking |
                                                                Veyr_ClientCapabilities_PositionTracking);

// Collects the codes a thread got that its calls may not give.
class Unexpected {
public:
    void check(const char* call, Veyr_ErrorCode code, std::initializer_list<Veyr_ErrorCode> allowed)
    {
        for (Veyr_ErrorCode ok : allowed)
            if (code == ok)
                return;
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.insert(std::string(call) + " gave " + std::to_string(code));
    }
    std::set<std::string> seen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> seen_;
};

// The frame-sync names the clients made. The client makes its layer's name when the compositor
// has answered the registration, and only the compositor removes it; a compositor that stops
// between the two has removed the name before the client makes it, and no one removes it after:
// the other compositors' layers, registered all through the restarts, meet that now and then.
// Once the compositor has stopped, what it removed is gone; a name still there is one of those,
// and the test removes it.
class FrameSyncNames {
public:
    void note(Veyr_Compositor handle)
    {
        // The handle is the client's address.
        const auto signal = reinterpret_cast<Veyr::VeyrCompositorClient*>(handle)->data().frameSync.get();
        if (!signal)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        names_.insert(signal->name());
    }
    void removeOrphans()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& name : names_)
            ::sem_unlink(("/" + name.substr(name.size() > 20 ? name.size() - 20 : 0)).c_str());
    }

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

TEST(CompositorEntryPointsThreadsTest, CallsOnManyThreadsWhileTheCompositorRestarts)
{
    // The service after the settings, so that it has stopped when the ports' setting is put
    // back.
    VeyrTest::TempHome home;
    VeyrTest::PortsDirSetting ports(home.path() + "/");
    const std::string socket = home.path() + "/VeyrCompositor";
    Veyr::Config<Veyr::ConfigKeys::compositorClientPort>::set(socket);
    VeyrTest::LocalSimService sim;
    Sim::Options options;
    options.socketPath = socket;
    options.logRequests = false;
    // The frames name the test backend's textures, which hold no image to read.
    options.readFrames = false;
    options.frameRate = 200;
    Sim::SimCompositor compositor(options);
    compositor.start();

    Veyr::AppLifecycleManager alm(false);
    auto backend = std::make_shared<VeyrTest::SubmissionBackend>(alm);

    Veyr_Headset headset = nullptr;
    ASSERT_EQ(veyr_createHeadset(kPoseCapabilities, &headset), Veyr_ErrorCode_None);
    Veyr_Compositor handle = nullptr;
    ASSERT_EQ(veyr_Headset_createCompositor(headset, &handle), Veyr_ErrorCode_None);
    // The handle is the client's address: the backend is given to the client behind it.
    reinterpret_cast<Veyr::VeyrCompositorClient*>(handle)->setBackend(backend.get());
    ASSERT_TRUE(eventually([&] {
        bool ready = false;
        return veyr_Compositor_isReady(handle, &ready) == Veyr_ErrorCode_None && ready;
    }));
    const Veyr_CompositorLayerCreateInfo baseInfo{Veyr_CompositorLayerType_Base, false, Veyr_AlphaMode_Auto, false,
                                                  false};
    Veyr_CompositorLayer base{};
    ASSERT_EQ(veyr_Compositor_createLayer(handle, &baseInfo, &base), Veyr_ErrorCode_None);
    ASSERT_NE(base.layerId, 0);

    FrameSyncNames frameSyncs;
    frameSyncs.note(handle);
    std::atomic<bool> stop{false};
    std::atomic<int> submitted{0};
    std::atomic<int> poses{0};
    Unexpected unexpected;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto running = [&] { return !stop.load() && std::chrono::steady_clock::now() < deadline; };
    std::vector<std::thread> threads;

    threads.emplace_back([&] {
        Veyr_GLTexture texture{};
        texture.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
        texture.textureId = 7;
        Veyr_CompositorLayerSubmitInfo frame{};
        frame.layerId = base.layerId;
        frame.pose.orientation.w = 1.0f;
        frame.left.texture = &texture.header;
        frame.left.bounds = {0.0f, 0.0f, 1.0f, 1.0f};
        frame.right = frame.left;
        while (running()) {
            const Veyr_ErrorCode code = veyr_Compositor_submit(handle, &frame, 1);
            unexpected.check("submit", code,
                             {Veyr_ErrorCode_None, Veyr_ErrorCode_Compositor_DisconnectedFromRuntime,
                              Veyr_ErrorCode_Compositor_NotSwapped});
            if (code == Veyr_ErrorCode_None)
                ++submitted;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {
        bool posed = false;
        while (running()) {
            Veyr_Pose pose{};
            const Veyr_ErrorCode code = veyr_Compositor_waitForRenderPose(handle, &pose);
            // Before the first pose the headset may still report no region (1003, 7) or the HMD untracked (5008).
            if (posed)
                unexpected.check("waitForRenderPose", code,
                                 {Veyr_ErrorCode_None, Veyr_ErrorCode_Compositor_DisconnectedFromRuntime});
            else
                unexpected.check("waitForRenderPose before the first pose", code,
                                 {Veyr_ErrorCode_None, Veyr_ErrorCode_Compositor_DisconnectedFromRuntime,
                                  Veyr_ErrorCode_Data_NoUpdate, Veyr_ErrorCode_Connect_NotConnected,
                                  Veyr_ErrorCode_Position_ObjectNotTracked});
            if (code == Veyr_ErrorCode_None) {
                posed = true;
                ++poses;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {
        while (running()) {
            Veyr_CompositorLayerCreateInfo info = baseInfo;
            info.layerType = Veyr_CompositorLayerType_Overlay;
            Veyr_CompositorLayer layer{};
            unexpected.check("createLayer", veyr_Compositor_createLayer(handle, &info, &layer),
                             {Veyr_ErrorCode_None, Veyr_ErrorCode_UnknownError});
            if (layer.layerId != 0)
                unexpected.check("deleteLayer", veyr_Compositor_deleteLayer(handle, layer.layerId),
                                 {Veyr_ErrorCode_None, Veyr_ErrorCode_Connect_NotConnected,
                                  Veyr_ErrorCode_UnknownError});
        }
    });
    threads.emplace_back([&] {
        while (running()) {
            bool ready = false;
            Veyr_Pose pose{};
            Veyr_AdapterId adapter{};
            unexpected.check("isReady", veyr_Compositor_isReady(handle, &ready), {Veyr_ErrorCode_None});
            unexpected.check("getLastRenderPose", veyr_Compositor_getLastRenderPose(handle, &pose),
                             {Veyr_ErrorCode_None});
            unexpected.check("getAdapterId", veyr_Compositor_getAdapterId(handle, &adapter),
                             {Veyr_ErrorCode_None, Veyr_ErrorCode_UnknownError});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {
        while (running()) {
            Veyr_Compositor other = nullptr;
            unexpected.check("createCompositor", veyr_Headset_createCompositor(headset, &other),
                             {Veyr_ErrorCode_None});
            Veyr_CompositorLayer layer{};
            unexpected.check("createLayer on another", veyr_Compositor_createLayer(other, &baseInfo, &layer),
                             {Veyr_ErrorCode_None, Veyr_ErrorCode_UnknownError});
            frameSyncs.note(other);
            bool ready = false;
            unexpected.check("isReady on another", veyr_Compositor_isReady(other, &ready), {Veyr_ErrorCode_None});
            unexpected.check("destroy another", veyr_Compositor_destroy(other), {Veyr_ErrorCode_None});
        }
    });

    // The compositor goes away and comes back under the calls, twice.
    for (int restart = 0; restart < 2; ++restart) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        compositor.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        compositor.start();
        EXPECT_TRUE(eventually([&] {
            bool ready = false;
            return veyr_Compositor_isReady(handle, &ready) == Veyr_ErrorCode_None && ready;
        })) << "the compositor never took the client back";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(unexpected.seen(), std::set<std::string>{});
    EXPECT_GT(submitted.load(), 0) << "no frame went through";
    EXPECT_GT(poses.load(), 0) << "no render pose came through";
    EXPECT_EQ(veyr_Compositor_destroy(handle), Veyr_ErrorCode_None);
    EXPECT_EQ(veyr_Headset_destroy(headset), Veyr_ErrorCode_None);
    // The client has gone with its handle: the backend it borrowed may go now.
    backend.reset();
    compositor.stop();
    frameSyncs.removeOrphans();
}

} // namespace
