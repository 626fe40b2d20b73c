// ctest-labels: gl
// The GL back buffer: made only for a real size, name 0 never owned, its size following the
// window, and the present function handing the variant's wait and frame interval through.
#include "render/WindowBase.h"
#include "render/opengl/GlBackbuffer.h"
#include "render/opengl/TestBackendOGL.h"

#include <chrono>

namespace {

using Veyr::GlBackbuffer;
using VeyrTest::GlBackendFixture;

// A window whose content the test resizes.
class ResizableWindow : public Veyr::WindowBase {
public:
    glm::ivec2 contentSize() const override { return size; }
    bool quitRequested() const override { return false; }
    glm::ivec2 size{640, 480};
};

// A variant that knows its display's frame period and can wait for its vertical sync.
class PacedBackend : public VeyrTest::TestBackendOGL {
public:
    using TestBackendOGL::TestBackendOGL;
    void setFrameInterval(std::chrono::microseconds interval) { frameInterval = interval; }
    std::function<std::chrono::system_clock::time_point()> platformPresentBackbuffer() override
    {
        TestBackendOGL::platformPresentBackbuffer();
        return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(7)); };
    }
};

using GlBackbufferTest = GlBackendFixture;

TEST_F(GlBackbufferTest, ARealSizeMakesABackBufferOnTheBorrowedDefaultFramebuffer)
{
    auto backend = makeOwned();
    backend->backbufferSize = glm::ivec2(300, 200);
    auto target = std::dynamic_pointer_cast<GlBackbuffer>(backend->createBackbufferImpl());
    ASSERT_TRUE(target);
    EXPECT_EQ(target->size(), glm::ivec2(300, 200));
    EXPECT_FALSE(target->lockable());
    ASSERT_TRUE(target->framebuffer->id);
    EXPECT_EQ(*target->framebuffer->id, 0u);
    EXPECT_TRUE(target->framebuffer->borrowed);

    // Without a window the request is the size.
    EXPECT_EQ(target->computeCurrentSize(glm::ivec2(123, 45)), glm::ivec2(123, 45));

    // Its present function presents through the variant; this one cannot wait.
    std::chrono::microseconds interval{-1};
    const int presented = backend->counts.present;
    EXPECT_FALSE(target->present(interval));
    EXPECT_EQ(backend->counts.present, presented + 1);
    EXPECT_EQ(interval, std::chrono::microseconds(0));
}

TEST_F(GlBackbufferTest, TheSizeFollowsTheWindow)
{
    auto owned = std::make_unique<ResizableWindow>();
    ResizableWindow& window = *owned;
    auto backend = makeOwned(Veyr::BackendType::NonHMD, std::move(owned));
    auto target = backend->createBackbufferImpl();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->size(), glm::ivec2(640, 480));
    window.size = glm::ivec2(800, 600);
    EXPECT_EQ(target->computeCurrentSize(glm::ivec2(640, 480)), glm::ivec2(800, 600));
}

TEST_F(GlBackbufferTest, PresentHandsBackTheVariantsWaitAndFrameInterval)
{
    auto backend = std::make_shared<PacedBackend>(alm);
    backend->backbufferSize = glm::ivec2(64, 64);
    backend->setFrameInterval(std::chrono::microseconds(11111));
    auto target = std::dynamic_pointer_cast<GlBackbuffer>(backend->createBackbufferImpl());
    ASSERT_TRUE(target);
    std::chrono::microseconds interval{0};
    auto wait = target->present(interval);
    EXPECT_EQ(interval, std::chrono::microseconds(11111));
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait(), std::chrono::system_clock::time_point(std::chrono::seconds(7)));
}

} // namespace
