// A frame drawn without waiting allocates nothing of its own: this binary counts the global
// operator new calls of the drawing thread while a pass with a camera and a textured tree draws
// on a backend whose drawImpl does nothing.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"

#include "support/CountingNew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

using namespace Veyr;

TEST(RenderPassAllocationTest, DrawWithoutWaitingAllocatesNothing)
{
    AppLifecycleManager alm(false);
    auto backend = std::make_shared<VeyrTest::RecordingBackend>(alm, BackendType::NonHMD);
    backend->passes.record = false;
    auto sampled = backend->makeRenderTexture({8, 8}, false);
    auto root = backend->createEntity();
    for (int i = 0; i < 16; ++i) {
        auto e = backend->createEntity();
        e->setMesh(backend->createMeshFromVertices({}, {}));
        e->setTexture(i == 3 ? sampled->getTexture() : backend->createTexture());
        root->addChild(e);
    }
    auto pass = backend->makeTarget({64, 64}, false)->createRenderPass(backend->createCamera(1.f, {}), root);
    pass->drawWithoutWaiting(LoadAction::Clear); // the first frame may settle lazy state

    VeyrTest::countingNew = true;
    for (int frame = 0; frame < 100; ++frame)
        pass->drawWithoutWaiting(LoadAction::Clear);
    VeyrTest::countingNew = false;
    EXPECT_EQ(VeyrTest::newCalls.load(), 0u);
}
