// ctest-labels: vulkan threads
// The borrowed Vulkan backend on the fixture's device: what it adopts, its banner, its rings
// and fence, its factories' refusals, and what it leaves behind.
#include "backends/linux/BackendCandidates.h"
#include "common/AppLifecycleManager.h"
#include "render/Texture.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanBackendFactories.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/VulkanFixture.h"
#include "support/ScopedConfig.h"

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// Prints a handle through a stream as a pointer, so that the expected banner has the same notation
// as the logged one.
std::string pointerText(uint64_t handle)
{
    std::ostringstream os;
    os << reinterpret_cast<const void*>(handle);
    return os.str();
}

// Lends the fixture's Vulkan device to a backend as an application would. The order of the two
// members and the explicit reset of the log in TearDown() decide which threads and destructors can
// still reach the capture.
class VulkanBackendTest : public VeyrTest::VulkanFixture {
protected:
    void SetUp() override
    {
        log->clear(); // the lifecycle manager's own lines
        VulkanFixture::SetUp();
    }
    void TearDown() override
    {
        VulkanFixture::TearDown();
        // Released only after the base class has torn down, so its messages are still captured,
        // yet before the lifecycle manager is destroyed together with the fixture.
        log.reset();
    }

    // The header names the API and the context follows it in the same record; the factory gets
    // only the header and finds the context behind it.
    Veyr_VulkanTexture record() const
    {
        Veyr_VulkanTexture r{};
        r.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
        r.context = context;
        return r;
    }

    std::shared_ptr<VulkanBackend> borrowed()
    {
        // The record must be a complete Veyr_VulkanTexture that lives through the call, because a
        // reference to its header is all the factory receives. A refusal gives null, which the
        // cast keeps.
        const Veyr_VulkanTexture r = record();
        return std::static_pointer_cast<VulkanBackend>(makeVulkanBorrowedBackend_Xcb(alm, r.header));
    }

    // Made before the lifecycle manager, whose first log line starts the configuration store's
    // thread: a sink must be whole before another thread can log into it.
    std::unique_ptr<VeyrTest::LogCapture> log = std::make_unique<VeyrTest::LogCapture>();
    AppLifecycleManager alm{false};
};

TEST_F(VulkanBackendTest, BorrowedBackendAdoptsTheContextAndLogsTheBanner)
{
    auto backend = borrowed();
    ASSERT_TRUE(backend);
    const std::string stars(36, '*');
    const std::vector<std::pair<LogLevel, std::string>> banner{
        {LogLevel::Debug, stars},
        {LogLevel::Debug, "VulkanBackend: Instance: " + pointerText(context.instance)},
        {LogLevel::Debug, "VulkanBackend: PhysicaDevcie: " + pointerText(context.physicalDevice)},
        {LogLevel::Debug, "VulkanBackend: LogicalDevice: " + pointerText(context.device)},
        {LogLevel::Debug, "VulkanBackend: GraphicsQueue: " + pointerText(context.graphicsQueue)},
        {LogLevel::Debug, "VulkanBackend: PresentationQueue: " + pointerText(context.presentationQueue)},
        {LogLevel::Debug, "VulkanBackend: TransferQueue: " + pointerText(context.transferQueue)},
        {LogLevel::Debug, stars}};
    // The whole log is compared, so an extra line, a missing one or another order fails as well.
    EXPECT_EQ(log->messages(), banner);

    const Veyr_VulkanContext got = backend->context();
    EXPECT_EQ(got.instance, context.instance);
    EXPECT_EQ(got.physicalDevice, context.physicalDevice);
    EXPECT_EQ(got.device, context.device);
    EXPECT_EQ(got.graphicsQueue, context.graphicsQueue);
    EXPECT_EQ(got.presentationQueue, context.presentationQueue);
    EXPECT_EQ(got.transferQueue, context.transferQueue);
    EXPECT_EQ(got.graphicsQueueFamily, context.graphicsQueueFamily);
    EXPECT_EQ(got.presentationQueueFamily, context.presentationQueueFamily);
    EXPECT_EQ(got.transferQueueFamily, context.transferQueueFamily);

    EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
    EXPECT_EQ(backend->constants().flipTextureY, 0u);
    // A borrowed backend has no window and cannot present, so asking it for a back buffer is an
    // error that throws.
    EXPECT_EQ(backend->getWindow(), nullptr);
    EXPECT_FALSE(backend->isPresentable());
    EXPECT_EQ(backend->resources(), nullptr);
    EXPECT_EQ(thrownText([&] { backend->createBackbufferImpl(); }),
              "Backbuffer requested for non-presentable backend");
}

TEST_F(VulkanBackendTest, DestroyedBorrowedBackendLeavesTheApplicationsDeviceWorking)
{
    {
        auto backend = borrowed();
        ASSERT_TRUE(backend);
        // Waits for the fence's work, so nothing of the backend is pending on the queue when it is
        // destroyed at the end of the block.
        backend->injectGpuFence()->wait();
    }
    // The device still runs work; the fixture's teardown reports any object the backend left.
    AppTexture texture = appTexture(4, 4);
    EXPECT_EQ(readImage(texture.image.get(), vk::ImageLayout::eShaderReadOnlyOptimal, 4, 4, 1, 64)[5], pattern(5));
}

TEST_F(VulkanBackendTest, FourthFenceOfThreeSlotsWaitsForTheFirst)
{
    auto backend = borrowed();
    ASSERT_TRUE(backend);
    // Declared outside the block because it is waited for again after the queue is released and
    // its slot has been used a second time.
    std::unique_ptr<IFence> first;
    {
        // The queue is held, so the first fence stays unsignalled until release().
        vk::UniqueFence holdFence = device.createFenceUnique({});
        VeyrTest::HeldQueue held(device, queue, holdFence.get());
        // Three fences take up the three slots. None can signal while the queue is held, so a
        // fourth has to wait for the slot of the first.
        first = backend->injectGpuFence();
        auto second = backend->injectGpuFence();
        auto third = backend->injectGpuFence();
        std::atomic<bool> returned{false};
        // The call blocks, so it runs on its own thread; the flag tells whether it has returned.
        auto fourth = std::async(std::launch::async, [&] {
            auto f = backend->injectGpuFence();
            returned = true;
            return f;
        });
        EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_FALSE(returned);
        // Has to precede the get() below, which would otherwise wait for a slot that cannot become
        // free.
        held.release();
        fourth.get()->wait();
        EXPECT_TRUE(returned);
    }
    first->wait();
    first->wait(); // waiting does not reset
}

TEST_F(VulkanBackendTest, CreateTextureWithoutOwnerThrowsAndMakesNothing)
{
    const Veyr_VulkanTexture r = record();
    auto owned = borrowed();
    ASSERT_TRUE(owned);
    // A second backend on the same context, owned by no shared pointer.
    struct Unowned : VulkanBackend {
        using VulkanBackend::VulkanBackend;
        void setupPlatformSpecificExtensions() override {}
        UniqueSurface createVulkanSurfaceImpl(BackendType) override { return {}; }
    };
    // Lives on the stack, so no shared pointer owns it and shared_from_this() throws
    // std::bad_weak_ptr. Both calls need an owner because what they return has to keep the backend
    // alive.
    Unowned unowned(alm, r.context);
    EXPECT_THROW(unowned.createTexture(), std::bad_weak_ptr);
    EXPECT_THROW(unowned.injectGpuFence(), std::bad_weak_ptr);
}

// Pins rings released while their last submission still ran on the application's queue.
TEST_F(VulkanBackendTest, DestructionWaitsForPendingRingWork)
{
    vk::UniqueFence holdFence = device.createFenceUnique({});
    // Held through a pointer so that it can be destroyed explicitly once the releasing thread has
    // been joined, and before its fence goes.
    auto held = std::make_unique<VeyrTest::HeldQueue>(device, queue, holdFence.get());
    auto backend = borrowed();
    ASSERT_TRUE(backend);
    auto fence = backend->injectGpuFence();
    // Dropping the fence object does not withdraw the submitted work, so the slot is still busy
    // when the backend is destroyed.
    fence.reset();
    std::atomic<bool> destroyed{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Runs before the release: the flag can be set by now only if the destructor returned
        // without waiting.
        EXPECT_FALSE(destroyed) << "the backend went before its slot's work completed";
        held->release();
    });
    // Blocks until the other thread releases the queue about 200 ms later; the flag is set only
    // after that.
    backend.reset();
    destroyed = true;
    releaser.join();
    held.reset();
}

TEST_F(VulkanBackendTest, RefusedContextsMakeNothing)
{
    struct Case {
        const char* name;
        void (*spoil)(Veyr_VulkanContext&);
    };
    // Each case spoils one field of a fresh, otherwise valid record: a null handle, or a queue
    // family index that must be refused. The lambdas capture nothing, so they convert to the plain
    // function pointer.
    const Case cases[] = {
        {"instance", [](Veyr_VulkanContext& c) { c.instance = 0; }},
        {"physical device", [](Veyr_VulkanContext& c) { c.physicalDevice = 0; }},
        {"device", [](Veyr_VulkanContext& c) { c.device = 0; }},
        {"graphics queue", [](Veyr_VulkanContext& c) { c.graphicsQueue = 0; }},
        {"transfer queue", [](Veyr_VulkanContext& c) { c.transferQueue = 0; }},
        {"graphics family", [](Veyr_VulkanContext& c) { c.graphicsQueueFamily = 7; }},
        {"transfer family", [](Veyr_VulkanContext& c) { c.transferQueueFamily = 0xFFFFFFFF; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        Veyr_VulkanTexture r = record();
        c.spoil(r.context);
        EXPECT_FALSE(makeVulkanBorrowedBackend_Xcb(alm, r.header));
        const auto lines = log->messages();
        // Stops before lines[0] is read from an empty log. A single line also proves that the
        // refusal came before the banner.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, LogLevel::Error);
        const std::string prefix = "VulkanBackend: failed to create xcb borrowed backend";
        // Only the start of the message is compared, because the rest depends on the field that
        // was spoiled.
        EXPECT_EQ(lines[0].second.rfind(prefix + "the Vulkan context ", 0), 0u) << lines[0].second;
    }
}

// A device lent without VK_KHR_external_memory_fd used to be adopted, and its first shared
// texture failed later, in a submit that reported success: it is refused before anything is made.
TEST_F(VulkanBackendTest, BorrowedFactoryRefusesADeviceWithoutExternalMemoryFd)
{
    // A second device on the same instance, made without the extension; the other tests use the
    // fixture's own device.
    VeyrTest::TestDevice bare(instance, VeyrTest::DeviceOptions{false});
    Veyr_VulkanTexture r = record();
    r.context.device = reinterpret_cast<uint64_t>(static_cast<VkDevice>(bare.device));
    // Queues belong to the device they came from, so all three are replaced together with it. The
    // instance and the physical device stay as they were.
    r.context.graphicsQueue = r.context.presentationQueue = r.context.transferQueue =
        reinterpret_cast<uint64_t>(static_cast<VkQueue>(bare.queue));
    log->clear();
    EXPECT_FALSE(makeVulkanBorrowedBackend_Xcb(alm, r.header));
    const std::vector<std::pair<LogLevel, std::string>> expected{
        {LogLevel::Error, "VulkanBackend: failed to create xcb borrowed backendthe Vulkan device was created without "
                          "VK_KHR_external_memory_fd (vkGetDeviceProcAddr gives no vkGetMemoryFdKHR)"}};
    // The refusal is the whole log, with no banner, so the backend had not adopted the context
    // yet.
    EXPECT_EQ(log->messages(), expected);
}

TEST_F(VulkanBackendTest, XlibFactoriesWarnAndReadNothing)
{
    // A header alone: the Xlib factory must not read the context that would follow it.
    const Veyr_CompositorTexture header{Veyr_GraphicsAPI_Vulkan};
    EXPECT_FALSE(makeVulkanBorrowedBackend_Xlib(alm, header));
    EXPECT_FALSE(makeVulkanNoDisplayBackend_Xlib(alm, AdapterId()));
    const std::vector<std::pair<LogLevel, std::string>> expected{
        {LogLevel::Warning, "VulkanBackend: borrowed backend is not implemented"},
        {LogLevel::Warning, "VulkanBackend: no-display backend is not implemented"}};
    EXPECT_EQ(log->messages(), expected);
}

TEST_F(VulkanBackendTest, SelectionGivesTheBorrowedBackendForAVulkanRecord)
{
    // The candidate list is shared state that the selection reads, so the test puts the default
    // list in place first.
    backendCandidates() = BackendCandidates::defaults();
    const Veyr_VulkanTexture r = record();
    auto backend = IRenderingBackend::createBackendFromExistingContext(alm, r.header);
    ASSERT_TRUE(backend);
    EXPECT_EQ(std::static_pointer_cast<VulkanBackend>(backend)->context().device, context.device);
}

TEST_F(VulkanBackendTest, SelectionRefusesAVulkanRecordWhenVulkanIsDisabled)
{
    // Lasts until the end of the test and is set before the selection runs, which must then refuse
    // a record that is otherwise valid.
    const VeyrTest::ScopedConfig<ConfigKeys::disableVulkan> disabled(true);
    backendCandidates() = BackendCandidates::defaults();
    const Veyr_VulkanTexture r = record();
    EXPECT_FALSE(IRenderingBackend::createBackendFromExistingContext(alm, r.header));
    // The refusal tells the reason once, so a user can find the setting that caused it.
    EXPECT_EQ(log->count("Submission texture is Vulkan but Vulkan is disabled by config"), 1u);
}

} // namespace
