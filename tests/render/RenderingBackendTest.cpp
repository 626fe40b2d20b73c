// The backend interface's own behaviour: the weakly kept back buffer, orientation, input,
// cameras, and the rule that everything a backend makes keeps it (and its window) alive.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "render/AdapterId.h"
#include "render/HmdDisplayInfo.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

using namespace Veyr;
using VeyrTest::RecordingBackend;
using VeyrTest::thrownText;

namespace {

// Each test drives the base backend class through a RecordingBackend, setting plain fields such as
// backbufferSize or a window's quit flag and then reading results and counters such as
// backbuffersMade. Backends come from make(), which hands out shared ownership because cameras
// need it, and they refer to the fixture's lifecycle manager. Lifetime checks drop the strong
// pointers one by one and watch a weak pointer expire. The last two tests need no backend and
// check small value types and their log text.
class RenderingBackendTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingBackend> make(BackendType type, std::unique_ptr<IWindow> window = nullptr)
    {
        return std::make_shared<RecordingBackend>(alm_, type, std::move(window));
    }
    // Backends keep a reference to this object, as lifecycleManager() shows, so it must outlive
    // them; they are locals of the test bodies and die before the fixture does.
    AppLifecycleManager alm_{false};
};

TEST_F(RenderingBackendTest, BackbufferIsKeptOnlyWhileSomeoneHoldsIt)
{
    auto backend = make(BackendType::NonHMD);
    backend->backbufferSize = glm::ivec2(800, 600);
    auto first = backend->backbufferPtr();
    ASSERT_TRUE(first);
    // While first holds the buffer, a second call must return the same object, so the counter
    // stays at 1.
    EXPECT_EQ(backend->backbufferPtr(), first);
    EXPECT_EQ(backend->backbuffersMade, 1);

    std::weak_ptr<IRenderTarget> weak = first;
    first.reset();
    EXPECT_TRUE(weak.expired()) << "the backend must hold its back buffer only weakly";
    EXPECT_TRUE(backend->backbufferPtr());
    EXPECT_EQ(backend->backbuffersMade, 2);

    // No size is set here, so there is no buffer to hand out; the repeats check that a null result
    // stays null on later calls.
    auto without = make(BackendType::NonHMD);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(without->backbufferPtr());
}

TEST_F(RenderingBackendTest, ScreenOrientationByBackendType)
{
    // Only Extended measures its back buffer, which is why its count is 1 and the others' is 0.
    // Vertical needs height greater than width: 1440x2560 is Vertical, while the square 1000x1000
    // falls to Horizontal. NonHMD stays Horizontal even with a tall buffer.
    const struct {
        BackendType type;
        Optional<glm::ivec2> backbuffer;
        ScreenOrientation expected;
        int backbuffersMade;
    } cases[] = {
        {BackendType::Direct, glm::ivec2(1440, 2560), ScreenOrientation::Vertical, 0},
        {BackendType::Extended, glm::ivec2(1440, 2560), ScreenOrientation::Vertical, 1},
        {BackendType::Extended, glm::ivec2(2560, 1440), ScreenOrientation::Horizontal, 1},
        {BackendType::Extended, glm::ivec2(1000, 1000), ScreenOrientation::Horizontal, 1},
        {BackendType::NonHMD, glm::ivec2(1440, 2560), ScreenOrientation::Horizontal, 0},
    };
    for (const auto& c : cases) {
        auto backend = make(c.type);
        backend->backbufferSize = c.backbuffer;
        EXPECT_EQ(backend->getScreenOrientation(), c.expected) << stringForEnumImpl(c.type);
        EXPECT_EQ(backend->backbuffersMade, c.backbuffersMade) << stringForEnumImpl(c.type);
    }

    EXPECT_EQ(thrownText([&] { make(static_cast<BackendType>(7))->getScreenOrientation(); }),
              "Unknown backend type: BackendType(7)");
    // An Extended backend without back buffer has nothing to measure: a clear error, no crash.
    EXPECT_EQ(thrownText([&] { make(BackendType::Extended)->getScreenOrientation(); }),
              "getScreenOrientation: extended backend without back buffer");
}

TEST_F(RenderingBackendTest, HandleInputFollowsTheWindowsQuitRequest)
{
    EXPECT_TRUE(make(BackendType::NonHMD)->handleInput());

    auto window = std::make_unique<VeyrTest::RecordingWindow>(glm::ivec2(640, 480), nullptr);
    // Taken before the move, since the unique_ptr is empty afterwards; the pointer stays valid as
    // long as the backend owns the window.
    VeyrTest::RecordingWindow* seen = window.get();
    auto backend = make(BackendType::NonHMD, std::move(window));
    EXPECT_EQ(backend->getWindow(), seen);
    EXPECT_TRUE(backend->handleInput());
    seen->quit = true;
    EXPECT_FALSE(backend->handleInput());
}

TEST_F(RenderingBackendTest, CamerasNeedASharedBackend)
{
    // A backend on the stack has no shared_ptr owner, so taking a shared pointer to itself throws
    // bad_weak_ptr instead of giving a camera a dangling backend.
    RecordingBackend unowned(alm_, BackendType::NonHMD);
    EXPECT_THROW(unowned.createCamera(1.f, {}), std::bad_weak_ptr);
    EXPECT_THROW(unowned.createCamera(glm::mat4(1.f), {}), std::bad_weak_ptr);

    auto backend = make(BackendType::NonHMD);
    auto camera = backend->createCamera(1.f, Rect<int>{1, 2, 3, 4});
    EXPECT_EQ(camera->backend(), backend);
    EXPECT_EQ(camera->viewport->x1, 3);
}

TEST_F(RenderingBackendTest, TextureDownloadIsNotImplemented)
{
    EXPECT_EQ(thrownText([&] { make(BackendType::NonHMD)->createTextureDownload(); }), "Not implemented");
}

TEST_F(RenderingBackendTest, ObjectsKeepTheirBackendAndItsWindowAlive)
{
    auto destroyed = std::make_shared<bool>(false);
    auto backend = make(BackendType::NonHMD, std::make_unique<VeyrTest::RecordingWindow>(glm::ivec2(8, 8), destroyed));
    std::shared_ptr<ITexture> texture = backend->createTexture();
    std::unique_ptr<IFence> fence = backend->injectGpuFence();
    std::weak_ptr<IRenderingBackend> weak = backend;

    // From here only the texture and the fence hold the backend. They are released one at a time,
    // so the fence alone must be enough to keep it and its window alive.
    backend.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_FALSE(*destroyed);
    texture.reset();
    EXPECT_FALSE(weak.expired());
    fence.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(*destroyed) << "the window dies with its backend";
}

TEST_F(RenderingBackendTest, ConstantsAndNullBackends)
{
    auto backend = std::make_shared<RecordingBackend>(alm_, BackendType::Direct, nullptr, true);
    EXPECT_EQ(backend->constants().backendType, BackendType::Direct);
    EXPECT_TRUE(backend->constants().flipTextureY);
    EXPECT_EQ(&backend->lifecycleManager(), &alm_);
    EXPECT_THROW(IBase(nullptr), std::exception);
    EXPECT_THROW(IEntity(nullptr), std::exception);
    EXPECT_THROW(ICamera(nullptr, 1.f, {}), std::exception);
}

TEST(AdapterIdTest, AlwaysEqualAndUnnamed)
{
    Veyr_AdapterId publicId{42};
    const AdapterId fromPublic(publicId);
    const AdapterId fromSharedMem{SharedMemAdapterId{}};
    EXPECT_TRUE(fromPublic == fromSharedMem);
    EXPECT_FALSE(fromPublic != fromSharedMem);

    // The record starts at 42 so that any write by toZENQ would show.
    fromPublic.toZENQ(publicId);
    EXPECT_EQ(publicId.value, 42u) << "nothing is written into the public record";

    Details::TextBuilder text;
    text << fromPublic;
    EXPECT_EQ(text.text, "Adapter(?)");
}

TEST(HmdDisplayInfoTest, FirstHeadsetAndLogForm)
{
    const HmdDisplayInfo info = veyr0HMDDisplayInfo();
    EXPECT_EQ(info.names, (std::vector<std::string>{"VEYR VR", "VEYR HMD", "Toshiba-UH2D"}));
    Details::TextBuilder text;
    text << info;
    EXPECT_EQ(text.text, "HmdDisplayInfo([VEYR VR, VEYR HMD, Toshiba-UH2D], 2560x1440)");
}

} // namespace
