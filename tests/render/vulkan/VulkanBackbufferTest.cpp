// ctest-labels: vulkan x11
// The swap-chain back buffer on real X windows of Xvfb, presented by lavapipe under the
// validation layer: when it builds and keeps its swap chain, the frames it presents (their
// semaphores and their pixels as the server holds them), resizes the window reports first and
// resizes the driver reports first, the frame timing, and the back buffer as the backend hands
// it out.
#include "support/VulkanSwapchainCalls.h"

#include "render/HmdDisplayInfo.h"
#include "render/RenderPass.h"
#include "render/WindowCreateParams.h"
#include "render/vulkan/VulkanBackbuffer.h"
#include "render/vulkan/VulkanBackendFactories.h"
#include "render/vulkan/VulkanRenderPass.h"
#include "support/Eventually.h"
#include "support/VulkanWindowFixture.h"

#include <dirent.h>

#include <fstream>
#include <future>
#include <string>

using namespace Veyr;
using namespace VeyrTest;

namespace {

// countAt() compares whole lines, so this must be the complete text of the warning.
constexpr const char* kTooManySlots =
    "VulkanRenderPass: consider setting `maxFramesInFlight` to the length of the swapchain";
const glm::ivec2 kWindowSize(160, 120);

const glm::vec4 kRed(1.f, 0.f, 0.f, 1.f);
const glm::vec4 kBlue(0.f, 0.f, 1.f, 1.f);
// Both colours use only channel values 0 and 1, which sRGB encoding leaves unchanged. The same
// pixel values therefore hold for a UNORM and for an sRGB swap chain.
constexpr int64_t kRedPixel = 0xFF0000;
constexpr int64_t kBluePixel = 0x0000FF;

// Whether a thread of this process carries the name.
bool threadRuns(const std::string& name)
{
    // Linux lists each thread of the process as a directory here, with its name in the file comm.
    // The kernel keeps at most 15 characters of a name, so a longer one would not match.
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(tasks)) {
        // A thread may end between the listing and this open; the read then fails and counts as no
        // match. The entry ".." leads to the process's own comm, which is the main thread's name.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        found = found || (std::getline(comm, text) && text == name);
    }
    ::closedir(tasks);
    return found;
}

// The tests share two pieces of state outside the fixture: the record of swap-chain calls and the
// override of the surface's formats. Tests clear the record just before the step they measure,
// then read it back to see which Vulkan calls that step made.
class VulkanBackbufferTest : public VulkanWindowFixture {
protected:
    void SetUp() override
    {
        VulkanWindowFixture::SetUp();
        // Cleared after the base class has set up, so that whatever it did is not counted in the
        // test.
        clearSwapchainCalls();
        surfaceFormatOverride().clear();
    }
    void TearDown() override
    {
        // The override outlives a single test, so it is emptied on both sides; a format list left
        // behind would change the swap chains of the next test.
        surfaceFormatOverride().clear();
        VulkanWindowFixture::TearDown();
    }

    WindowCreateParams params() const
    {
        WindowCreateParams p;
        p.size = kWindowSize;
        return p;
    }
    std::shared_ptr<IRenderingBackend> windowedXcb()
    {
        // The XCB window's event thread reports its own MapNotify so.
        expectError("Unknown event: 19");
        return viewable(makeVulkanWindowedBackend_Xcb(alm, display, params(), false));
    }
    std::shared_ptr<IRenderingBackend> windowedXlib()
    {
        return viewable(makeVulkanWindowedBackend_Xlib(alm, display, params(), false));
    }
    // The server maps a new window in its own time and paints its background then: frames
    // presented before that are lost, so a test that reads pixels back waits for the map first.
    std::shared_ptr<IRenderingBackend> viewable(std::shared_ptr<IRenderingBackend> backend)
    {
        // A null backend passes through untouched, so the caller's own assertion reports it
        // instead of a crash here.
        if (backend) {
            EXPECT_TRUE(peer->waitViewable(xWindow(*backend)));
        }
        return backend;
    }

    // Gives null when the back buffer is of another type. The backend holds its back buffer only
    // weakly, so the caller must keep the returned pointer for as long as it wants the same swap
    // chain.
    static std::shared_ptr<VulkanBackbuffer> backbuffer(const std::shared_ptr<IRenderingBackend>& backend)
    {
        return std::dynamic_pointer_cast<VulkanBackbuffer>(backend->backbufferPtr());
    }

    // What the server shows, once the presentation engine has caught up.
    ::testing::AssertionResult showsEventually(IRenderingBackend& backend, int x, int y, int64_t pixel) const
    {
        const uint32_t window = xWindow(backend);
        // The poll stops at the first match. On a timeout the message reads the pixel once more,
        // so it tells the colour at that moment, which may be later than the last poll.
        if (eventually([&] { return windowPixel(window, x, y) == pixel; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << std::hex
                                             << windowPixel(window, x, y) << ", not " << pixel;
    }

    // The request goes to the server from outside the window's own code. A test that needs the
    // window to know its new size must poll contentSize() before it draws.
    void resizeWindow(IRenderingBackend& backend, uint32_t width, uint32_t height)
    {
        peer->resize(xWindow(backend), width, height);
    }

    // Stands in for the state a render pass hands to predraw(). With valid false it asks for a
    // rebuild even though the size is the same.
    static IVulkanRenderTarget::State state(glm::ivec2 size, bool valid = true)
    {
        IVulkanRenderTarget::State s;
        s.valid = valid;
        s.size = size;
        s.loadOp = vk::AttachmentLoadOp::eClear;
        return s;
    }

    // Counts lines that match in both level and full text, unlike countStartingWith(), which
    // accepts any level and any ending.
    size_t countAt(LogLevel level, const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : log->messages())
            n += line.first == level && line.second == text;
        return n;
    }
    size_t countStartingWith(const std::string& prefix) const
    {
        size_t n = 0;
        // Searching backwards from position 0 can only match at the start of the line, so the sum
        // counts true prefixes.
        for (const auto& line : log->messages())
            n += line.second.rfind(prefix, 0) == 0;
        return n;
    }
};

TEST_F(VulkanBackbufferTest, FirstPredrawBuildsKeepsWhileNothingChangesAndRebuildsOnAClearedFlag)
{
    auto backend = windowedXcb();
    ASSERT_TRUE(backend);
    // The expectations use the size the window really has, not the one that was asked for.
    const glm::ivec2 size = backend->getWindow()->contentSize();
    auto bb = backbuffer(backend);
    ASSERT_TRUE(bb);
    // The swap chain is made lazily: until the first predraw() the handle is null.
    EXPECT_FALSE(bb->swapchain());
    EXPECT_EQ(0u, swapchainCalls().total()) << "the constructor makes no Vulkan call";

    bb->predraw(state(size));
    SwapchainCalls calls = swapchainCalls();
    ASSERT_EQ(1u, calls.creations.size());
    // Copied, not referenced, because calls is overwritten by a later snapshot while this handle
    // is still needed for comparison.
    const SwapchainCreation first = calls.creations[0];
    EXPECT_EQ(VK_NULL_HANDLE, first.oldSwapchain);
    EXPECT_EQ(3u, first.minImageCount);
    EXPECT_EQ(uint32_t(size.x), first.extent.width);
    EXPECT_EQ(uint32_t(size.y), first.extent.height);
    EXPECT_EQ(VK_PRESENT_MODE_FIFO_RELAXED_KHR, first.presentMode);
    EXPECT_EQ(VK_SHARING_MODE_EXCLUSIVE, first.sharing);
    EXPECT_EQ(1u, countAt(LogLevel::Debug, "VulkanBackend: chosen presentation mode: FifoRelaxed"));
    EXPECT_EQ(3u, bb->nImages());
    EXPECT_EQ(3u, bb->surfaceState()->imageCount);
    EXPECT_EQ(vk::Extent2D(uint32_t(size.x), uint32_t(size.y)), bb->extent2D());
    EXPECT_EQ(vk::Format::eB8G8R8A8Unorm, bb->format());
    EXPECT_EQ(first.made, static_cast<VkSwapchainKHR>(bb->swapchain()));
    EXPECT_EQ(1u, countAt(LogLevel::Debug, "VulkanBackend: N SwapchainImages: 3"));
    EXPECT_EQ(1u, countAt(LogLevel::Debug, "VulkanBackend: SwapchainExtent: " + std::to_string(size.x) + "x" +
                                               std::to_string(size.y)));
    EXPECT_NE(vk::RenderPass(), bb->renderPass());
    // Index 2 is the last of the three images, so framebuffers exist for the whole swap chain and
    // not just for the first image.
    EXPECT_NE(vk::Framebuffer(), bb->framebuffer(2));

    clearSwapchainCalls();
    bb->predraw(state(size));
    EXPECT_EQ(0u, swapchainCalls().total()) << "same size, flag set: the swap chain is kept";

    bb->predraw(state(size, false));
    calls = swapchainCalls();
    ASSERT_EQ(1u, calls.creations.size());
    // The rebuild hands the old swap chain to the creation of the new one and destroys it
    // afterwards; being named as oldSwapchain retires it but does not free it.
    EXPECT_EQ(first.made, calls.creations[0].oldSwapchain);
    EXPECT_EQ(std::vector<VkSwapchainKHR>{first.made}, calls.destroyed);
    EXPECT_EQ(calls.creations[0].made, static_cast<VkSwapchainKHR>(bb->swapchain()));
    // The size did not change, so nothing reports one.
    EXPECT_EQ(0u, countStartingWith("VulkanBackend: backbuffer size updated"));
}

// The old swap chain's images may still be rendered, waited for or presented by frames
// submitted before: it used to be destroyed while the queue still ran them.
TEST_F(VulkanBackbufferTest, RebuildDestroysTheOldSwapchainOnlyOnceTheQueueHasRunWhatCameBefore)
{
    auto backend = windowedXcb();
    ASSERT_TRUE(backend);
    auto& vulkan = static_cast<VulkanBackend&>(*backend);
    const glm::ivec2 size = backend->getWindow()->contentSize();
    auto bb = backbuffer(backend);
    bb->predraw(state(size));
    const VkSwapchainKHR old = static_cast<VkSwapchainKHR>(bb->swapchain());

    // Declared outside the block so that the fence outlives the held queue that uses it.
    vk::UniqueFence heldFence = vulkan.device().createFenceUnique({});
    {
        HeldQueue held(vulkan.device(), vulkan.graphicsQueue(), heldFence.get());
        clearSwapchainCalls();
        // predraw() blocks while the queue is held, so it runs on another thread and leaves this
        // one free to release the queue.
        auto rebuild = std::async(std::launch::async, [&] { bb->predraw(state(size, false)); });
        // The timeout is the wanted result: after 300 ms the rebuild is still waiting for the
        // queue.
        EXPECT_EQ(std::future_status::timeout, rebuild.wait_for(std::chrono::milliseconds(300)));
        // The wait sits between the two steps: the new swap chain is already created, while the
        // old one is not yet destroyed.
        EXPECT_EQ(1u, swapchainCalls().creations.size());
        EXPECT_TRUE(swapchainCalls().destroyed.empty());
        // Must come before get(), which would otherwise wait for a rebuild that cannot finish.
        held.release();
        rebuild.get();
    }
    EXPECT_EQ(std::vector<VkSwapchainKHR>{old}, swapchainCalls().destroyed);
}

// Views of another format than their images are invalid: a surface that offers no B8G8R8A8_UNORM
// used to get them.
TEST_F(VulkanBackbufferTest, SurfaceWithoutTheUsualFormatGetsARenderTargetInItsOwn)
{
    // Set before the backend exists, so each query of the surface's formats from then on sees this
    // single entry. It is not the preferred format, so the choice falls back to the first one
    // offered.
    surfaceFormatOverride() = {{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    auto backend = windowedXcb();
    ASSERT_TRUE(backend);
    auto bb = backbuffer(backend);
    ASSERT_TRUE(bb);
    bb->setClearColor(kRed);
    auto pass = bb->createRenderPass(nullptr, nullptr);
    for (int i = 0; i < 3; ++i)
        pass->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(VK_FORMAT_B8G8R8A8_SRGB, swapchainCalls().creations.at(0).format);
    EXPECT_EQ(vk::Format::eB8G8R8A8Srgb, bb->format());
    EXPECT_TRUE(showsEventually(*backend, 5, 5, kRedPixel));
}

// The parameter of the presentation tests: which window system makes the backend, and the name the
// test instance carries.
struct Windowing {
    const char* name;
    bool xlib;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Windowing& w, std::ostream* os)
{
    *os << w.name;
}

class VulkanBackbufferPresentTest : public VulkanBackbufferTest, public ::testing::WithParamInterface<Windowing> {
protected:
    std::shared_ptr<IRenderingBackend> make() { return GetParam().xlib ? windowedXlib() : windowedXcb(); }
};

TEST_P(VulkanBackbufferPresentTest, FramesChainTheirSemaphoresAndTheServerShowsTheClearColour)
{
    auto backend = make();
    ASSERT_TRUE(backend);
    auto bb = backbuffer(backend);
    ASSERT_TRUE(bb);
    bb->setClearColor(kRed);
    auto pass = bb->createRenderPass(nullptr, nullptr);
    auto& vulkanPass = static_cast<VulkanRenderPass&>(*pass);
    // With two frame slots, six frames give each slot three turns: slot 0 has frames 0, 2 and 4.
    constexpr size_t kFrames = 6;
    for (size_t i = 0; i < kFrames; ++i)
        pass->drawWithoutWaiting(LoadAction::Clear);

    // The pass keeps two frames in flight although the swap chain has three images and there are
    // three acquisition semaphores. That mismatch is what the warning is about, and it appears
    // once, not once per frame.
    EXPECT_EQ(2u, vulkanPass.framesInFlight());
    EXPECT_EQ(3u, vulkanPass.imageAvailableSemaphoreCount());
    EXPECT_EQ(1u, countAt(LogLevel::Warning, kTooManySlots));

    // Each frame's rendering waits for its acquisition, and its presentation for its rendering.
    const SwapchainCalls calls = swapchainCalls();
    // These stop the test on a wrong count, since the loop below indexes all three lists with the
    // same frame number.
    ASSERT_EQ(kFrames, calls.acquisitions.size());
    ASSERT_EQ(kFrames, calls.submissions.size());
    ASSERT_EQ(kFrames, calls.presentations.size());
    for (size_t i = 0; i < kFrames; ++i) {
        const WaitingSubmission& s = calls.submissions[i];
        const Presentation& p = calls.presentations[i];
        EXPECT_EQ(VK_SUCCESS, calls.acquisitions[i].result) << i;
        ASSERT_EQ(1u, s.waits.size()) << i;
        EXPECT_EQ(calls.acquisitions[i].semaphore, s.waits[0]) << i;
        // Waiting only at colour output lets the earlier stages run before the image is available;
        // nothing writes to the image until the semaphore is signalled.
        EXPECT_EQ(VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT), s.stages[0]) << i;
        ASSERT_EQ(1u, s.signals.size()) << i;
        // Comparing the whole lists also proves that the presentation waits for nothing besides
        // the one semaphore its rendering signals.
        EXPECT_EQ(s.signals, p.waits) << i;
        EXPECT_EQ(std::vector<VkSwapchainKHR>{static_cast<VkSwapchainKHR>(bb->swapchain())}, p.swapchains) << i;
        EXPECT_EQ(VK_SUCCESS, p.result) << i;
    }
    // Two frame slots take turns with their semaphores.
    EXPECT_NE(calls.acquisitions[0].semaphore, calls.acquisitions[1].semaphore);
    EXPECT_EQ(calls.acquisitions[0].semaphore, calls.acquisitions[2].semaphore);

    const glm::ivec2 size = backend->getWindow()->contentSize();
    // The far corner is read here and the origin after the next clear, so a clear that missed an
    // edge of the image would show.
    EXPECT_TRUE(showsEventually(*backend, size.x - 1, size.y - 1, kRedPixel));

    bb->setClearColor(kBlue);
    pass->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_TRUE(showsEventually(*backend, 0, 0, kBluePixel));
}

// Xvfb's XCB window knows no refresh rate (0), and dividing by it made the interval garbage.
TEST_P(VulkanBackbufferPresentTest, TimingAnswersTheWindowsRateOrTheMeasuredEstimate)
{
    auto backend = make();
    ASSERT_TRUE(backend);
    auto pass = backbuffer(backend)->createRenderPass(nullptr, nullptr);
    // draw() is used instead of drawWithoutWaiting() because it returns the timing that is under
    // test.
    const VSyncTimingInfo first = pass->draw(LoadAction::Clear);
    const VSyncTimingInfo second = pass->draw(LoadAction::Clear);
    // The Xlib window knows its rate, so both frames answer the same fixed interval. The XCB
    // window knows none, so the answer comes from the estimate.
    if (GetParam().xlib) {
        EXPECT_EQ(Vulkan::frameInterval(16.666f), first.frameInterval);
        EXPECT_EQ(Vulkan::frameInterval(16.666f), second.frameInterval);
    } else {
        // The estimate: its fixed first value, then the time between draws, at most 50 ms.
        EXPECT_EQ(std::chrono::microseconds(16000), first.frameInterval);
        // The second value depends on how long the first draw took, so only its bounds can be
        // checked.
        EXPECT_GE(second.frameInterval.count(), 0);
        EXPECT_LE(second.frameInterval.count(), 50000);
    }
    EXPECT_EQ(0u, countStartingWith("No vsync available"));
}

// The generator at the end names the instances after the window system, so a failure reads Xcb or
// Xlib rather than an index.
INSTANTIATE_TEST_SUITE_P(Windows, VulkanBackbufferPresentTest,
                         ::testing::Values(Windowing{"Xcb", false}, Windowing{"Xlib", true}),
                         [](const ::testing::TestParamInfo<Windowing>& info) { return info.param.name; });

TEST_F(VulkanBackbufferTest, ResizeTheWindowReportsFirstRebuildsAtTheNextPredraw)
{
    auto backend = windowedXcb();
    ASSERT_TRUE(backend);
    auto bb = backbuffer(backend);
    bb->setClearColor(kRed);
    auto pass = bb->createRenderPass(nullptr, nullptr);
    pass->drawWithoutWaiting(LoadAction::Clear);
    // Kept to prove later that the rebuild passes this very swap chain on as the old one.
    const VkSwapchainKHR before = static_cast<VkSwapchainKHR>(bb->swapchain());

    // The new size is logged at error level, so the line is announced before the resize that leads
    // to it.
    expectError("VulkanBackend: backbuffer size updated: 200x150");
    resizeWindow(*backend, 200, 150);
    // The window must have heard of the size before the next draw; otherwise the driver could
    // report it first, which is the path of the next test.
    ASSERT_TRUE(eventually([&] { return backend->getWindow()->contentSize() == glm::ivec2(200, 150); }));
    clearSwapchainCalls();
    pass->drawWithoutWaiting(LoadAction::Clear);

    const SwapchainCalls calls = swapchainCalls();
    ASSERT_EQ(1u, calls.creations.size());
    EXPECT_EQ(before, calls.creations[0].oldSwapchain);
    EXPECT_EQ(200u, calls.creations[0].extent.width);
    EXPECT_EQ(150u, calls.creations[0].extent.height);
    EXPECT_EQ(glm::ivec2(200, 150), bb->size());
    EXPECT_EQ(vk::Extent2D(200, 150), bb->extent2D());
    EXPECT_EQ(1u, countAt(LogLevel::Error, "VulkanBackend: backbuffer size updated: 200x150"));
    // The frame that rebuilds is also presented: when the window reports the size first, no frame
    // is lost.
    EXPECT_EQ(1u, calls.presentations.size());

    bb->setClearColor(kBlue);
    for (int i = 0; i < 3; ++i)
        pass->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_TRUE(showsEventually(*backend, 199, 149, kBluePixel));
}

TEST_F(VulkanBackbufferTest, ResizeTheDriverReportsFirstSkipsAFrameAndRebuildsAtTheNext)
{
    auto backend = windowedXcb();
    ASSERT_TRUE(backend);
    auto bb = backbuffer(backend);
    bb->setClearColor(kRed);
    auto pass = bb->createRenderPass(nullptr, nullptr);
    auto& vulkanPass = static_cast<VulkanRenderPass&>(*pass);
    pass->drawWithoutWaiting(LoadAction::Clear);
    const glm::ivec2 before = backend->getWindow()->contentSize();

    // The window no longer hears of its size: only the driver can tell. The thread ends by
    // itself once it has read the stop.
    static_cast<XcbWindow*>(backend->getWindow())->stopEventThread();
    // Waiting for the thread to end rules out that it still reads the coming resize and updates
    // the window's size.
    ASSERT_TRUE(eventually([] { return !threadRuns("XcbEventThread"); }));
    expectError("VulkanBackend: backbuffer size updated: 220x170");
    resizeWindow(*backend, 220, 170);
    clearSwapchainCalls();

    // Frames go on at the old size until an acquisition answers suboptimal.
    size_t draws = 0;
    // The limit of 20 draws turns a driver that reports nothing into a failed assertion below
    // instead of an endless loop.
    while (countAt(LogLevel::Debug, "VulkanBackend: surface suboptimal") == 0 && draws < 20) {
        pass->drawWithoutWaiting(LoadAction::Clear);
        ++draws;
    }
    ASSERT_EQ(1u, countAt(LogLevel::Debug, "VulkanBackend: surface suboptimal"));
    EXPECT_EQ(before, backend->getWindow()->contentSize());
    // The suboptimal frame only clears this flag. The rebuild is left to the next predraw(), which
    // is why no creation has been recorded yet.
    EXPECT_FALSE(vulkanPass.targetState().valid);
    SwapchainCalls calls = swapchainCalls();
    EXPECT_EQ(0u, calls.creations.size());
    EXPECT_EQ(VK_SUBOPTIMAL_KHR, calls.acquisitions.back().result);
    // If the third acquisition is the suboptimal one, for example, there are three acquisitions
    // but two presentations.
    EXPECT_EQ(calls.acquisitions.size() - 1, calls.presentations.size()) << "the suboptimal frame is skipped";

    clearSwapchainCalls();
    bb->setClearColor(kBlue);
    pass->drawWithoutWaiting(LoadAction::Clear);
    calls = swapchainCalls();
    ASSERT_EQ(1u, calls.creations.size());
    // The window still answered its old size above, so 220x170 can only have come from the
    // surface; the back buffer's own size follows it.
    EXPECT_EQ(220u, calls.creations[0].extent.width);
    EXPECT_EQ(170u, calls.creations[0].extent.height);
    EXPECT_EQ(glm::ivec2(220, 170), bb->size());
    EXPECT_EQ(1u, countAt(LogLevel::Error, "VulkanBackend: backbuffer size updated: 220x170"));
    ASSERT_EQ(1u, calls.presentations.size());
    EXPECT_EQ(VK_SUCCESS, calls.presentations[0].result);
    // The rebuild sets the flag again, so later frames keep the new swap chain.
    EXPECT_TRUE(vulkanPass.targetState().valid);
    EXPECT_TRUE(showsEventually(*backend, 219, 169, kBluePixel));
}

// A loading frame started every new swap-chain image from the presentable layout it had never
// been moved to (InvalidImageLayout), on the first frames and again after every rebuild.
TEST_F(VulkanBackbufferTest, LoadingFramesPassTheValidationLayerOnNewImagesAndAfterAResize)
{
    auto backend = windowedXlib();
    ASSERT_TRUE(backend);
    auto bb = backbuffer(backend);
    bb->setClearColor(kRed);
    auto pass = bb->createRenderPass(nullptr, nullptr);
    // More frames than images: every image has a first frame, then loads what it showed.
    for (int i = 0; i < 6; ++i)
        pass->drawWithoutWaiting(LoadAction::Load);
    // Guards the assumption behind the loop: with more than six images some would not have been
    // drawn to.
    EXPECT_LE(bb->nImages(), 6u);
    EXPECT_TRUE(showsEventually(*backend, 0, 0, kRedPixel)) << "a new image is cleared";

    expectError("VulkanBackend: backbuffer size updated: 200x150");
    resizeWindow(*backend, 200, 150);
    ASSERT_TRUE(eventually([&] { return backend->getWindow()->contentSize() == glm::ivec2(200, 150); }));
    clearSwapchainCalls();
    bb->setClearColor(kBlue);
    for (int i = 0; i < 6; ++i)
        pass->drawWithoutWaiting(LoadAction::Load);
    // Six loading frames after the resize cause one rebuild, made by the first of them.
    EXPECT_EQ(1u, swapchainCalls().creations.size());
    EXPECT_EQ(vk::Extent2D(200, 150), bb->extent2D());
    EXPECT_TRUE(showsEventually(*backend, 199, 149, kBluePixel));
    // Clearing frames in between and loading ones after them still pass.
    pass->drawWithoutWaiting(LoadAction::Clear);
    pass->drawWithoutWaiting(LoadAction::Load);
    // The pass and the test's hold on the backend go before the log is counted, so layout errors
    // reported meanwhile are included.
    pass.reset();
    backend.reset();
    size_t layoutErrors = 0;
    for (const auto& line : log->messages())
        layoutErrors += line.second.find("InvalidImageLayout") != std::string::npos;
    EXPECT_EQ(0u, layoutErrors);
}

TEST_F(VulkanBackbufferTest, BackendKeepsOneBackbufferWhileHeldAndItFollowsTheResizedWindow)
{
    auto backend = windowedXcb();
    ASSERT_TRUE(backend);
    EXPECT_EQ(ScreenOrientation::Horizontal, backend->getScreenOrientation());

    std::shared_ptr<IRenderTarget> held = backend->backbufferPtr();
    ASSERT_TRUE(held);
    // Asking again while the first pointer is held gives the same object, so its users share one
    // swap chain.
    EXPECT_EQ(held, backend->backbufferPtr());
    EXPECT_EQ(backend->getWindow()->contentSize(), held->size());
    held.reset();
    // Kept only weakly: a back buffer nobody holds is made anew.
    held = backend->backbufferPtr();
    ASSERT_TRUE(held);
    EXPECT_EQ(backend->getWindow()->contentSize(), held->size());
    EXPECT_TRUE(dynamic_cast<VulkanBackbuffer*>(held.get()));

    // The window turned upright: each draw sizes the target from the window first.
    expectError("VulkanBackend: backbuffer size updated: 120x300");
    resizeWindow(*backend, 120, 300);
    ASSERT_TRUE(eventually([&] { return backend->getWindow()->contentSize() == glm::ivec2(120, 300); }));
    // The pass is made after the window has turned, while the target still has its old size; its
    // first draw does the resizing that the log line below records.
    auto pass = held->createRenderPass(nullptr, nullptr);
    pass->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(glm::ivec2(120, 300), held->size());
    EXPECT_EQ(1u, countAt(LogLevel::Error, "VulkanBackend: backbuffer size updated: 120x300"));
    EXPECT_TRUE(log->contains(LogLevel::Debug, "Render target resizing from (" +
                                                   std::to_string(kWindowSize.x) + ", " +
                                                   std::to_string(kWindowSize.y) + ") to (120, 300)"));
    // A windowed backend stays horizontal whatever its window's shape.
    EXPECT_EQ(ScreenOrientation::Horizontal, backend->getScreenOrientation());
}

TEST_F(VulkanBackbufferTest, ExtendedBackendsOrientationFollowsItsBackbufferAsTheWindowTurns)
{
    // This backend is not made through windowedXcb(), so the event thread's line has to be
    // announced here.
    expectError("Unknown event: 19");
    auto backend = makeVulkanExtendedBackend_Xcb(alm, display, HmdDisplayInfo{{"VEYR test"}, {90, 160}});
    ASSERT_TRUE(backend);
    std::shared_ptr<IRenderTarget> held = backend->backbufferPtr();
    ASSERT_TRUE(held);
    // The display's 90x160 becomes the size of the back buffer, and because it is taller than wide
    // the orientation is vertical.
    EXPECT_EQ(glm::ivec2(90, 160), held->size());
    EXPECT_EQ(ScreenOrientation::Vertical, backend->getScreenOrientation());

    expectError("VulkanBackend: backbuffer size updated: 160x90");
    resizeWindow(*backend, 160, 90);
    ASSERT_TRUE(eventually([&] { return backend->getWindow()->contentSize() == glm::ivec2(160, 90); }));
    auto pass = held->createRenderPass(nullptr, nullptr);
    pass->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(glm::ivec2(160, 90), held->size());
    // Checked after a draw, since it is the back buffer's size that decides: at 160x90 it is wider
    // than tall.
    EXPECT_EQ(ScreenOrientation::Horizontal, backend->getScreenOrientation());
}

} // namespace
