// A frame drawn without waiting allocates nothing of its own: this binary counts the global
// operator new calls of the drawing thread while a pass with a camera and a textured tree draws
// on a backend whose drawImpl does nothing.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> allocations{0};
thread_local bool counting = false;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own operator new still serves some callers; pairing it with the free below
// is harmless here, where every replacement allocates with malloc.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif

void* operator new(std::size_t size)
{
    if (counting)
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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

    counting = true;
    for (int frame = 0; frame < 100; ++frame)
        pass->drawWithoutWaiting(LoadAction::Clear);
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
}
