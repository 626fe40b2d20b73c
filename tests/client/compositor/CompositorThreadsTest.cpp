// ctest-labels: unit threads
// Application threads create and delete layers, query readiness and the adapter, and wait on
// the frame-sync signal while the compositor restarts under them: nothing races, hangs or
// leaks, and the client ends connected.
#include "CompositorFixture.h"

#include <atomic>
#include <thread>

using namespace VeyrTest;
using namespace std::chrono_literals;

TEST_F(CompositorFixture, LayerCallsAndQueriesRaceTheCompositorRestarting)
{
    makeClient();
    connect();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            std::vector<int> mine;
            while (!stop) {
                try {
                    const Veyr_CompositorLayer out = createLayer();
                    if (out.layerId > 0)
                        mine.push_back(out.layerId);
                } catch (const std::exception&) {
                    // A reply cut off by the restart.
                }
                if (mine.size() > 2) {
                    const Veyr_ErrorCode r = client_->deleteLayer(mine.front());
                    EXPECT_TRUE(r == Veyr_ErrorCode_None || r == Veyr_ErrorCode_Connect_NotConnected ||
                                r == Veyr_ErrorCode_UnknownError)
                        << r;
                    mine.erase(mine.begin());
                }
            }
        });
    threads.emplace_back([&] {
        while (!stop) {
            (void)client_->isReady();
            Veyr_AdapterId adapter;
            const Veyr_ErrorCode r = client_->getAdapterId(adapter);
            EXPECT_TRUE(r == Veyr_ErrorCode_None || r == Veyr_ErrorCode_UnknownError) << r;
        }
    });
    // The render-pose wait, on whichever signal is current. It waits only while connected: a
    // loop that waited on the signal whatever the state would be woken by the reconnection's
    // release at once, wait again, and so hold the reconnection in its release forever.
    threads.emplace_back([&] {
        while (!stop) {
            // Before the first layer there is no signal, and that wait fails (9000).
            const Veyr_ErrorCode r = client_->waitForRenderPose(nullptr);
            EXPECT_TRUE(r == Veyr_ErrorCode_None || r == Veyr_ErrorCode_Compositor_DisconnectedFromRuntime ||
                        r == Veyr_ErrorCode_UnknownError)
                << r;
            if (r != Veyr_ErrorCode_None)
                std::this_thread::sleep_for(1ms);
        }
    });

    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(700ms);
        compositor_->stop();
        EXPECT_TRUE(eventually([&] { return !client_->isReady(); }));
        compositor_->start();
        EXPECT_TRUE(eventually([&] { return client_->isReady(); }));
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(eventually([&] { return client_->isReady(); }));
    // A stop can fall between a layer's registration and the making of its signal; that name
    // is then nobody's to remove once the layer's deletion is refused.
    allowOrphanedFrameSync();
}
