// ctest-labels: gl
// The DRM backend built from the factory's last steps, with surfaceless resources standing in
// for the stream surface Mesa cannot make: the window each type gets, the back buffer and frame
// interval of the panel's mode, a present that never waits and warns once per process, and the
// device kept open by the backend's copy of the DRM state.
#include "render/opengl/linux/EglDrmBackend.h"

#include "common/AppLifecycleManager.h"
#include "common/FileDescriptor.h"
#include "render/NullWindow.h"
#include "render/opengl/GlBackbuffer.h"
#include "support/EglFixture.h"
#include "support/FreshProcess.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <memory>

using namespace Veyr;
using namespace VeyrTest;

namespace {

constexpr const char* kNoVsync = "Warning: DRM backend has no explicit vsyncing happening";

class EglDrmBackendBuildTest : public ::testing::Test {
protected:
    void SetUp() override { chooseSurfacelessEgl(); }

    // A 90 Hz panel mode-set at 1440 x 2560; the device is a pipe's read end, so the test can
    // see when the last holder closes it.
    DrmInfo panel()
    {
        auto ends = Veyr::pipe();
        writeEnd = std::move(ends.second);
        DrmInfo drm(std::make_shared<DrmDevice>(std::move(ends.first)));
        drm.planeId = 31;
        drm.displayWidth = 1440;
        drm.displayHeight = 2560;
        drm.framePeriod = std::chrono::microseconds(11111);
        return drm;
    }

    std::shared_ptr<Backend_OGL_EGL> build(BackendType type)
    {
        return buildEGLDRMBackend(alm, setupEGL(Optional<unsigned long>()), panel(), type);
    }

    bool deviceClosed() const
    {
        pollfd p{writeEnd.get(), POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
    }

    // Presents through the back buffer, as a render pass does.
    static std::function<std::chrono::system_clock::time_point()> present(Backend_OGL_EGL& backend,
                                                                          std::chrono::microseconds& interval)
    {
        auto target = std::dynamic_pointer_cast<GlBackbuffer>(backend.createBackbufferImpl());
        std::function<std::chrono::system_clock::time_point()> wait;
        Base_OGL(backend).glRenderVoid([&](GlContext&) { wait = target->present(interval); });
        return wait;
    }

    LogCapture log;
    AppLifecycleManager alm{false};
    FileDescriptor writeEnd;
};

TEST_F(EglDrmBackendBuildTest, DirectHasNoWindowTheOthersAWindowlessOneAndAllTheModesSize)
{
    const struct {
        BackendType type;
        bool window;
    } cases[] = {{BackendType::Direct, false}, {BackendType::Extended, true}, {BackendType::NonHMD, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        auto backend = build(c.type);
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->constants().backendType, c.type);
        if (c.window) {
            auto* window = dynamic_cast<NullWindow*>(backend->getWindow());
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->contentSize(), glm::ivec2(1440, 2560));
        } else {
            EXPECT_EQ(backend->getWindow(), nullptr);
        }
        EXPECT_EQ(backend->platformGetBackbufferSize(), glm::ivec2(1440, 2560));
        auto target = backend->createBackbufferImpl();
        ASSERT_TRUE(target);
        EXPECT_EQ(target->size(), glm::ivec2(1440, 2560));
        std::chrono::microseconds interval{0};
        EXPECT_FALSE(present(*backend, interval));
        EXPECT_EQ(interval, std::chrono::microseconds(11111));
    }
}

// One test per process (as CTest runs them): the warning is once per process.
// The warning is once per process: counted in a fresh one, so that the binary passes run whole.
TEST_F(EglDrmBackendBuildTest, TwoDrmBackendsPresentingWarnOnceAndABackendWithoutDrmNever)
{
    VeyrTest::inFreshProcess([&] {
        std::chrono::microseconds interval{0};
        {
            std::unique_ptr<IRenderingBackend> made = makeEGLNoDisplayBackend(alm);
            auto* headless = dynamic_cast<Backend_OGL_EGL*>(made.get());
            ASSERT_NE(headless, nullptr);
            EXPECT_FALSE(Base_OGL(*headless).glRender([&](GlContext&) { return bool(headless->platformPresentBackbuffer()); }));
            EXPECT_EQ(log.count(kNoVsync), 0u);
        }
        auto first = build(BackendType::Direct);
        auto second = build(BackendType::Direct);
        for (int frame = 0; frame < 2; ++frame) {
            EXPECT_FALSE(present(*first, interval));
            EXPECT_FALSE(present(*second, interval));
        }
        EXPECT_EQ(log.count(kNoVsync), 1u);
        EXPECT_TRUE(log.contains(LogLevel::Warning, kNoVsync));
    });
}

TEST_F(EglDrmBackendBuildTest, TheBackendsCopyOfTheDrmStateKeepsTheDeviceOpenUntilItGoes)
{
    auto backend = build(BackendType::Direct);
    ASSERT_TRUE(backend);
    // The factory's own copy is gone by now.
    EXPECT_FALSE(deviceClosed());
    backend.reset();
    EXPECT_TRUE(deviceClosed());
}

} // namespace
