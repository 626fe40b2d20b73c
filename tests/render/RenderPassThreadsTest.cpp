// ctest-labels: threads
// Passes of different backends drawn on different threads at once: the once-per-pass message
// sets are the only state they share.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "common/SettledLog.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Veyr;

TEST(RenderPassThreadsTest, BackendsDrawOnTheirOwnThreads)
{
    constexpr int kThreads = 4;
    constexpr int kPasses = 3;
    VeyrTest::SettledLog log; // before anything logs, so no other thread runs while it registers
    AppLifecycleManager alm(false);
    // Every pass lives until all threads have drawn: the message sets go by pass address, and a
    // thread that ran after another ended would get the freed passes' addresses, and no lines.
    std::vector<std::vector<std::unique_ptr<IRenderPass>>> passesOf(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&alm, &passes = passesOf[t]] {
            auto backend = std::make_shared<VeyrTest::RecordingBackend>(alm, BackendType::NonHMD);
            auto target = backend->makeTarget({16, 16}, false);
            auto root = backend->createEntity();
            root->setMesh(backend->createMeshFromVertices({}, {}));
            for (int p = 0; p < kPasses; ++p)
                passes.push_back(target->createRenderPass(backend->createCamera(1.f, {}), root));
            for (int frame = 0; frame < 30; ++frame) {
                backend->passes.returnWaiter = true; // a needless fence every frame
                for (auto& pass : passes)
                    pass->drawWithoutWaiting(LoadAction::Clear);
            }
            backend->passes.returnWaiter = false; // no vsync: the fallback waiter
            for (auto& pass : passes)
                pass->draw(LoadAction::Clear);
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(log.count("Backend returned needless fence"), static_cast<size_t>(kThreads * kPasses));
    size_t noVsync = 0;
    for (const auto& line : log.messages())
        noVsync += line.second.rfind("No vsync available in ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(noVsync, static_cast<size_t>(kThreads * kPasses));
}
