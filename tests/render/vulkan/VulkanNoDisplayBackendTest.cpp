// ctest-labels: vulkan threads
// The own-device no-display backend on lavapipe: its instance with and without validation, its
// families, device and rings, and the failures when the layer or the driver is missing. One test
// per process: each pins the loader through the environment.
#include "backends/linux/BackendCandidates.h"
#include "common/AppLifecycleManager.h"
#include "common/linux/LinuxConfigKeys.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanBackendFactories.h"
#include "render/vulkan/VulkanExts.h"
#include "support/LogCapture.h"
#include "support/VulkanFixture.h"
#include "support/FreshProcess.h"
#include "support/ProgramEnv.h"
#include "support/ScopedConfig.h"

#include <cstdlib>
#include <future>
#include <string>
#include <sys/stat.h>

using namespace Veyr;

namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

// Copies each C string into a std::string so that the expectations compare text; comparing the
// const char* lists directly would compare addresses.
std::vector<std::string> names(const std::vector<const char*>& list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

// The log capture is declared before the lifecycle manager and so outlives it in plain member
// destruction; TearDown ends the capture earlier by hand, once its lines have been checked. Tests
// reach the backend through make(), which returns null on failure rather than asserting, so each
// test states which outcome it wants.
class VulkanNoDisplayBackendTest : public ::testing::Test {
protected:
    // A missing manifest is a fatal failure here, not a skip: gtest then leaves out the test body
    // but still runs TearDown, so the log must already exist, as its member initialiser ensures.
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(0, ::stat(VeyrTest::kLavapipeManifest, &st)) << "lavapipe is missing: install mesa-vulkan-drivers";
    }
    // Searches the text for "{ Error }" and not the level for LogLevel::Error, so a test that
    // expects Error-level lines from the backend can still pass this check. The log is null
    // afterwards, so this may run once per fixture object.
    void TearDown() override
    {
        // The library's messenger writes the layer's errors to the log.
        for (const auto& line : log->lines())
            EXPECT_EQ(line.second.find("{ Error }"), std::string::npos) << line.second;
        log.reset();
    }

    // The static cast makes no check of the dynamic type, which is why the selection test uses a
    // dynamic cast instead. A null result stays null through the cast, and the two failure tests
    // depend on that.
    std::shared_ptr<VulkanBackend> make()
    {
        return std::static_pointer_cast<VulkanBackend>(makeVulkanNoDisplayBackend_Xcb(alm, AdapterId()));
    }

    bool logged(LogLevel level, const std::string& text) const { return log->contains(level, text); }

    // Made before the lifecycle manager, whose first log line starts the configuration store's
    // thread: a sink must be whole before another thread can log into it.
    std::unique_ptr<VeyrTest::LogCapture> log = std::make_unique<VeyrTest::LogCapture>();
    AppLifecycleManager alm{false};
};

TEST_F(VulkanNoDisplayBackendTest, WithoutValidation)
{
    auto backend = make();
    ASSERT_TRUE(backend);
    const VulkanBackendResources* r = backend->resources();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->layers.empty());
    EXPECT_EQ(names(r->instanceExtensions),
              (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_xcb_surface", "VK_KHR_xlib_surface",
                                        "VK_KHR_external_memory_capabilities",
                                        "VK_KHR_get_physical_device_properties2"}));
    EXPECT_FALSE(r->debugMessenger);
    EXPECT_FALSE(r->debugReportCallback);
    // These two pointers are not members of the backend, so the null checks rely on no earlier
    // backend in this process having filled them in.
    EXPECT_EQ(g_vkCreateDebugUtilsMessengerEXT, nullptr);
    EXPECT_EQ(g_vkCreateDebugReportCallback, nullptr);

    EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
    EXPECT_FALSE(backend->isPresentable());
    EXPECT_EQ(backend->getWindow(), nullptr);
    const VulkanQueueFamilyIndices& f = backend->queueFamilyIndices();
    // The largest 32-bit value stands for "no such family" here, and goes with the null
    // presentation queue below.
    EXPECT_EQ(f.presentationFamily, 0xFFFFFFFFu);
    EXPECT_EQ(f.graphicsFamily, 0u);
    EXPECT_EQ(f.transferFamily, 0u);
    EXPECT_FALSE(backend->presentationQueue());
    // Graphics and transfer share one queue of family 0, so holding the graphics queue further
    // down holds transfer work as well.
    EXPECT_EQ(backend->graphicsQueue(), backend->transferQueue());
    EXPECT_TRUE(logged(LogLevel::Debug, "VulkanBackend: validation layer required: false"));
    EXPECT_TRUE(logged(LogLevel::Debug, "VulkanBackend: INFO: setting up backend without presentation capability"));
    EXPECT_TRUE(logged(LogLevel::Warning, "Address of vkAcquireXlibDisplayEXT() not found"));
    // The handle is streamed as a void pointer to give the same text as the log line, since its
    // value differs from run to run.
    EXPECT_TRUE(logged(LogLevel::Debug, "VulkanBackend: PhysicaDevcie: " +
                                            [&] {
                                                std::ostringstream os;
                                                os << static_cast<const void*>(
                                                    static_cast<VkPhysicalDevice>(backend->physicalDevice()));
                                                return os.str();
                                            }()));

    // Rings of 8: with the queue held, eight fences come at once and the ninth waits.
    vk::UniqueFence holdFence = backend->device().createFenceUnique({});
    std::vector<std::unique_ptr<IFence>> fences;
    {
        VeyrTest::HeldQueue held(backend->device(), backend->graphicsQueue(), holdFence.get());
        for (int i = 0; i < 8; ++i)
            fences.push_back(backend->injectGpuFence());
        // The ninth call blocks, so it runs on its own thread and the timeout shows that it has
        // not returned. The queue must be released before get(), and before the block is left
        // early: the future is destroyed ahead of the held queue, and a future from std::async
        // waits for its task in its destructor.
        auto ninth = std::async(std::launch::async, [&] { return backend->injectGpuFence(); });
        EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        held.release();
        fences.push_back(ninth.get());
    }
    for (auto& fence : fences)
        fence->wait();
    // The fences and the hold fence were made from the backend's device, so they go before the
    // backend does.
    fences.clear();
    holdFence.reset();
    // The handle's text is taken now because the backend is gone by the time the line is looked
    // up. The line is written while the backend is being destroyed, so no other owner may be left
    // at the reset.
    std::ostringstream device;
    device << static_cast<const void*>(static_cast<VkDevice>(backend->device()));
    backend.reset();
    EXPECT_TRUE(logged(LogLevel::Debug, "VulkanBackend: waiting for vk::Device to become idle, device: " + device.str()));
}

TEST_F(VulkanNoDisplayBackendTest, WithValidation)
{
    // Set before make(), which reads the setting while it builds the instance, and restored when
    // the test ends.
    const VeyrTest::ScopedConfig<ConfigKeys::vlkRequireValidation> validation(true);
    auto backend = make();
    ASSERT_TRUE(backend);
    const VulkanBackendResources* r = backend->resources();
    EXPECT_EQ(names(r->layers), std::vector<std::string>{"VK_LAYER_KHRONOS_validation"});
    const auto extensions = names(r->instanceExtensions);
    EXPECT_EQ(std::count(extensions.begin(), extensions.end(), "VK_EXT_debug_utils"), 1);
    EXPECT_EQ(std::count(extensions.begin(), extensions.end(), "VK_EXT_debug_report"), 0);
    // The five extensions listed in WithoutValidation plus VK_EXT_debug_utils; the older
    // debug_report extension is not added beside it.
    EXPECT_EQ(extensions.size(), 6u);
    EXPECT_TRUE(r->debugMessenger);
    EXPECT_FALSE(r->debugReportCallback);
    EXPECT_TRUE(logged(LogLevel::Debug, "VulkanBackend: validation layer required: true"));
    EXPECT_TRUE(logged(LogLevel::Debug, "VulkanBackend: direct-mode required: false"));
    // Work on the device, watched by the layer.
    backend->injectGpuFence()->wait();
    // Destroyed inside the body while the log is still capturing, so that errors the layer reports
    // during destruction are seen by TearDown.
    backend.reset();
}

// The loader reads its layer path and its drivers when an instance is made; the fixture's
// lifecycle manager runs the log's threads before a test's body, so each of these changes is
// made in the test's fresh process before its fixture.
std::string emptyLayerFolder()
{
    // The process id keeps parallel runs apart. The set-up hook and the test body each build this
    // path, so both must run in the same process for the folder to be removed again.
    return ::testing::TempDir() + "/no-layers-" + std::to_string(::getpid());
}

// The constant exists for its initialiser, which runs before main and therefore before any
// fixture. The string spells out the suite and test name, so renaming the test means changing it
// here too.
[[maybe_unused]] const bool noLayers =
    VeyrTest::freshProcessEnvironment("VulkanNoDisplayBackendTest.MissingValidationLayer", [] {
        ::mkdir(emptyLayerFolder().c_str(), 0700);
        // The loader looks for explicit layers in this folder instead of its usual places, and
        // finds none.
        VeyrTest::setEnv("VK_LAYER_PATH", emptyLayerFolder());
    });

// The loader takes its drivers from this list alone; the one manifest named does not exist, so no
// driver is found.
[[maybe_unused]] const bool noDriver = VeyrTest::freshProcessEnvironment(
    "VulkanNoDisplayBackendTest.MissingDriver", [] { VeyrTest::setEnv("VK_ICD_FILENAMES", "/nonexistent/no-driver.json"); });

TEST_F(VulkanNoDisplayBackendTest, MissingValidationLayer)
{
    VeyrTest::inFreshProcess(
        [&] {
            const VeyrTest::ScopedConfig<ConfigKeys::vlkRequireValidation> validation(true);
            EXPECT_FALSE(make());
            const Lines expected{
                {LogLevel::Error, "VulkanBackend: validation layer missing: VK_LAYER_KHRONOS_validation"},
                {LogLevel::Error, "VulkanBackend: validation layer missing: VK_LAYER_LUNARG_standard_validation"},
                {LogLevel::Error, "VulkanBackend: validation layer missing: VK_LAYER_LUNARG_parameter_validation"},
                {LogLevel::Error, "VulkanBackend: validation layer missing: VK_LAYER_LUNARG_core_validation"},
                {LogLevel::Error, "VulkanBackend: failed to create xcb no-display backend"
                                  "Validation layers requested but some are not available"}};
            // Keeps the Error lines in the order they were logged. Comparing the whole list means
            // that an extra, missing or reordered error fails the test, while lines of other
            // levels do not matter.
            Lines got;
            for (const auto& line : log->messages())
                if (line.first == LogLevel::Error)
                    got.push_back(line);
            EXPECT_EQ(got, expected);
            ::rmdir(emptyLayerFolder().c_str());
        },
        [&] { TearDown(); });
}

TEST_F(VulkanNoDisplayBackendTest, MissingDriver)
{
    VeyrTest::inFreshProcess(
        [&] {
            EXPECT_FALSE(make());
            EXPECT_TRUE(logged(LogLevel::Error, "VulkanBackend: instance extension missing: VK_KHR_surface"));
            // rfind with position 0 is a starts-with test, so the reason that follows the prefix
            // is left open. The count pins the failure to being reported once.
            size_t factoryLines = 0;
            for (const auto& line : log->messages())
                if (line.second.rfind("VulkanBackend: failed to create xcb no-display backend", 0) == 0)
                    ++factoryLines;
            EXPECT_EQ(factoryLines, 1u);
        },
        [&] { TearDown(); });
}

TEST_F(VulkanNoDisplayBackendTest, SelectionGivesTheOwnDeviceBackend)
{
    // Selection goes through the candidate list, so it is filled with the defaults before
    // createNoDisplayBackend is called.
    backendCandidates() = BackendCandidates::defaults();
    auto backend = IRenderingBackend::createNoDisplayBackend(alm, AdapterId(), FlagSet<GraphicsAPI>{GraphicsAPI::Vulkan});
    ASSERT_TRUE(backend);
    // The factory returns the interface type; the cast gives null if any other kind of backend was
    // selected.
    auto vulkan = std::dynamic_pointer_cast<VulkanBackend>(backend);
    ASSERT_TRUE(vulkan);
    EXPECT_NE(vulkan->resources(), nullptr);
}

} // namespace
