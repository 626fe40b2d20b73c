// ctest-labels: vulkan x11
// Direct mode of both X units under Xvfb, with the default ICD set (its other driver
// descriptions bring the direct-mode instance extensions; lavapipe lists no display): the HMD
// factories without a headset, the real acquisition of a display the seam pretends to find,
// the release at destruction, the units' entry points and their exported forwarders.
#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "common/linux/LinuxConfigKeys.h"
#include "render/HmdDisplayInfo.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanBackendFactories.h"
#include "render/vulkan/VulkanDirectMode.h"
#include "render/vulkan/VulkanDirectModeExports.h"
#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/VulkanFixture.h"

// After the library's own headers: Xlib's macros break them otherwise.
#include "platform/linux/XDisplay.h"
#include "platform/linux/XcbWindow.h"
#include "platform/linux/XlibWindow.h"
#include "support/XvfbFixture.h"
#include "support/ProgramEnv.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <vulkan/vulkan_xlib_xrandr.h>

#include <algorithm>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <sys/stat.h>

using namespace Veyr;

namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

const VkDisplayKHR kFakeDisplay = reinterpret_cast<VkDisplayKHR>(uintptr_t(0xd15b1a7));
const VkDisplayModeKHR kFakeMode = reinterpret_cast<VkDisplayModeKHR>(uintptr_t(0x30de));

std::string text(const void* p)
{
    std::ostringstream os;
    os << p;
    return os.str();
}

// What the fakes behind the units' entry points saw.
struct Acquisition {
    VkPhysicalDevice device;
    Display* dpy;
    VkDisplayKHR display;
};
std::vector<Acquisition> g_acquisitions;
VkResult g_acquireAnswer = VK_ERROR_OUT_OF_HOST_MEMORY;
int g_randrCalls = 0;

VkResult fakeAcquire(VkPhysicalDevice device, Display* dpy, VkDisplayKHR display)
{
    g_acquisitions.push_back({device, dpy, display});
    return g_acquireAnswer;
}

VkResult fakeRandROutput(VkPhysicalDevice, Display*, RROutput, VkDisplayKHR* display)
{
    ++g_randrCalls;
    *display = kFakeDisplay;
    return VK_SUCCESS;
}

// The names of this process's threads.
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool threadRuns(const std::string& name)
{
    const auto names = threadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct Unit {
    const char* name;
    std::shared_ptr<IRenderingBackend> (*makeHmd)(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                  const HmdDisplayInfo&);
    const char* factoryFailure;
    const char* tryingLine;
    std::vector<std::string> failedAcquisition; // the Error lines, "%d" standing for the result
    const char* eventThread;
};

const Unit kXcb{"XCB",
                &makeVulkanHMDBackend_Xcb,
                "VulkanBackend: failed to create xcb HMD backend",
                "VulkanBackend: trying to obtain xlib display from xcb session",
                {"VulkanBackend: vkAcquireXcbDisplayEXT: failed to acquire display, ret: %d",
                 "VulkanBackend: failed to create a direct-mode surface"},
                "XcbEventThread"};
const Unit kXlib{"Xlib",
                 &makeVulkanHMDBackend_Xlib,
                 "VulkanBackend: failed to create Xlib HMD backend",
                 "VulkanBackend: trying to obtain xlib display",
                 {"VulkanBackend: vkAcquireXlibDisplayEXT: failed to acquire display, ret: %d"},
                 "XlibEventThread"};

std::vector<std::string> failedAcquisitionLines(const Unit& unit, int result)
{
    std::vector<std::string> lines;
    for (std::string line : unit.failedAcquisition) {
        const size_t at = line.find("%d");
        lines.push_back(at == std::string::npos ? line : line.replace(at, 2, std::to_string(result)));
    }
    return lines;
}

// The X display the backend's window-less window hands to the acquisition.
Display* acquisitionDisplay(IRenderingBackend& backend)
{
    if (auto* xcb = dynamic_cast<XcbWindow*>(backend.getWindow()))
        return static_cast<Display*>(xcb->getXlibDisplayAsVoidPtr());
    auto* xlib = dynamic_cast<XlibWindow*>(backend.getWindow());
    return xlib ? xlibDisplay(xlib->xData().lock()->display.get()) : nullptr;
}

// The default ICD set, for the whole program (support/VulkanFixture.h pins lavapipe alone): the
// loader reads every installed description.
[[maybe_unused]] const bool defaultDrivers = VeyrTest::programEnvironmentRemoved("VK_ICD_FILENAMES");

class VulkanDirectModeTest : public VeyrTest::XvfbFixture {
protected:
    void SetUp() override
    {
        XvfbFixture::SetUp();
        if (HasFatalFailure())
            return;
        struct stat st;
        ASSERT_EQ(0, ::stat(VeyrTest::kLavapipeManifest, &st)) << "lavapipe is missing: install mesa-vulkan-drivers";
        // Through the store: the environment cannot change while the log's threads run.
        Config<ConfigKeys::vlkRequireValidation>::set(true);
        // lavapipe keeps blocks of its first draw in its own globals; loaded for good, it stays.
        static void* const driver = ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
        (void)driver;
        g_acquisitions.clear();
        g_randrCalls = 0;
    }
    void TearDown() override
    {
        vulkanDirectModeEntryPoints() = VulkanDirectModeEntryPoints::real();
        Lines errors;
        for (const auto& line : log->messages()) {
            EXPECT_EQ(line.second.find("{ Error }"), std::string::npos) << line.second;
            if (line.first == LogLevel::Error)
                errors.push_back(line);
        }
        EXPECT_EQ(errors, expectedErrors) << "the Error lines";
        log.reset();
        Config<ConfigKeys::vlkRequireValidation>::set(false);
    }

    void expectErrors(const std::vector<std::string>& lines)
    {
        for (const auto& line : lines)
            expectedErrors.emplace_back(LogLevel::Error, line);
    }

    // The seam: a display found, acquisition entry points from `procs`, releases recorded.
    void fakeDisplayAndRelease(std::map<std::string, PFN_vkVoidFunction> procs, bool realLookUp)
    {
        VulkanDirectModeEntryPoints& table = vulkanDirectModeEntryPoints();
        if (!realLookUp)
            table.getInstanceProcAddr = [procs](vk::Instance, const char* name) {
                const auto it = procs.find(name);
                return it == procs.end() ? nullptr : it->second;
            };
        table.findDisplay = [this](vk::PhysicalDevice device, const std::string& prefix) {
            EXPECT_EQ(prefix, "VEYR");
            searchedDevice = device;
            return VulkanSurfaceInfo{kFakeDisplay, kFakeMode, VulkanDisplayPlane{1, 2}, vk::Extent2D(2560, 1440)};
        };
        recordReleases();
    }
    void recordReleases()
    {
        vulkanDirectModeEntryPoints().releaseDisplay = [this](vk::PhysicalDevice device, vk::DisplayKHR display) {
            releases.emplace_back(device, display);
        };
    }

    std::shared_ptr<VulkanBackend> makeHmd(const Unit& unit)
    {
        return std::dynamic_pointer_cast<VulkanBackend>(unit.makeHmd(alm, connectToX(), veyr0HMDDisplayInfo()));
    }

    // Made before the lifecycle manager, whose first log line starts the configuration store's
    // thread: a sink must be whole before another thread can log into it.
    std::unique_ptr<VeyrTest::LogCapture> log = std::make_unique<VeyrTest::LogCapture>();
    AppLifecycleManager alm{false};
    Lines expectedErrors;
    vk::PhysicalDevice searchedDevice;
    std::vector<std::pair<vk::PhysicalDevice, vk::DisplayKHR>> releases;
};

TEST_F(VulkanDirectModeTest, DisplayPlaneSurfaceInfoPerUnit)
{
    const VulkanSurfaceInfo info{kFakeDisplay, kFakeMode, VulkanDisplayPlane{2, 5}, vk::Extent2D(2560, 1440)};
    const struct {
        Vulkan::XUnit unit;
        vk::Extent2D extent;
    } cases[] = {{Vulkan::XUnit::Xlib, {2560, 1440}}, {Vulkan::XUnit::Xcb, {1440, 2560}}};
    for (const auto& c : cases) {
        const vk::DisplaySurfaceCreateInfoKHR made = Vulkan::displayPlaneSurfaceInfo(info, c.unit);
        EXPECT_EQ(made.sType, vk::StructureType::eDisplaySurfaceCreateInfoKHR);
        EXPECT_EQ(made.pNext, nullptr);
        EXPECT_EQ(made.flags, vk::DisplaySurfaceCreateFlagsKHR());
        EXPECT_EQ(static_cast<VkDisplayModeKHR>(made.displayMode), kFakeMode);
        EXPECT_EQ(made.planeIndex, 2u);
        EXPECT_EQ(made.planeStackIndex, 5u);
        EXPECT_EQ(made.transform, vk::SurfaceTransformFlagBitsKHR::eIdentity);
        EXPECT_EQ(made.globalAlpha, 0.0f);
        EXPECT_EQ(made.alphaMode, vk::DisplayPlaneAlphaFlagBitsKHR::eOpaque);
        EXPECT_EQ(made.imageExtent, c.extent);
    }
}

// The forwarders' pointers are the process's: a backend of an earlier test set them (to the
// loader's commands of an instance since destroyed), so "before any backend" needs a fresh one.
TEST_F(VulkanDirectModeTest, ForwardersRefuseBeforeAnyBackend)
{
    VeyrTest::inFreshProcess([] {
        VkDisplayKHR display = VK_NULL_HANDLE;
        EXPECT_EQ(vkAcquireXlibDisplayEXT(VK_NULL_HANDLE, nullptr, VK_NULL_HANDLE), VK_ERROR_EXTENSION_NOT_PRESENT);
        EXPECT_EQ(vkGetRandROutputDisplayEXT(VK_NULL_HANDLE, nullptr, 0, &display), VK_ERROR_EXTENSION_NOT_PRESENT);
        EXPECT_EQ(vkAcquireXlibDisplayEXT_xcb(VK_NULL_HANDLE, nullptr, VK_NULL_HANDLE),
                  VK_ERROR_EXTENSION_NOT_PRESENT);
    });
}

// This machine has no display a driver can take over: the lookup finds none, the factory
// says so in one line, and nothing was acquired, so nothing is released.
TEST_F(VulkanDirectModeTest, HmdFactoriesWithoutHeadsetDisplay)
{
    recordReleases();
    for (const Unit* unit : {&kXcb, &kXlib}) {
        SCOPED_TRACE(unit->name);
        EXPECT_FALSE(makeHmd(*unit));
        expectErrors({std::string(unit->factoryFailure) + "VulkanBackend: No display props have been found"});
    }
    EXPECT_TRUE(releases.empty());
}

// The acquisition runs for real on a display only the seam knows: the loader answers -3 for a
// driver without the command. The backend is still built, Direct and without surface, and
// gives the display back when it goes.
TEST_F(VulkanDirectModeTest, RealAcquisitionFailsAndTheBackendStillReleases)
{
    // Without the layer: it rightly reports the display handle it never saw a driver hand out.
    Config<ConfigKeys::vlkRequireValidation>::set(false);
    fakeDisplayAndRelease({}, true);
    size_t round = 0;
    for (const Unit* unit : {&kXcb, &kXlib}) {
        SCOPED_TRACE(unit->name);
        ++round;
        releases.clear();
        auto backend = makeHmd(*unit);
        ASSERT_TRUE(backend);
        expectErrors(failedAcquisitionLines(*unit, VK_ERROR_INITIALIZATION_FAILED));
        EXPECT_EQ(backend->constants().backendType, BackendType::Direct);
        EXPECT_FALSE(backend->isPresentable());
        EXPECT_FALSE(threadRuns(unit->eventThread));
        EXPECT_EQ(VeyrTest::thrownText([&] { backend->backbufferPtr(); }),
                  "Backbuffer requested for non-presentable backend");
        EXPECT_EQ(searchedDevice, backend->physicalDevice());
        EXPECT_EQ(static_cast<VkDisplayKHR>(backend->resources()->display), kFakeDisplay);
        EXPECT_EQ(log->count("Display: " + text(kFakeDisplay)), round);
        EXPECT_EQ(log->count("DisplayMode: " + text(kFakeMode)), round);
        EXPECT_TRUE(log->contains(
            LogLevel::Debug, std::string(unit->tryingLine) + ": physicalDevice:" +
                                 text(static_cast<VkPhysicalDevice>(backend->physicalDevice())) +
                                 ", X display:" + text(acquisitionDisplay(*backend)) +
                                 ", displayKHR: " + text(kFakeDisplay)));
        EXPECT_TRUE(releases.empty()) << "released before the backend went";
        const vk::PhysicalDevice device = backend->physicalDevice();
        backend.reset();
        ASSERT_EQ(releases.size(), 1u);
        EXPECT_EQ(releases[0].first, device);
        EXPECT_EQ(static_cast<VkDisplayKHR>(releases[0].second), kFakeDisplay);
    }
}

// Each unit acquires through its own pointer, which every backend of the unit overwrites, null
// included; its exported forwarders follow the latest, and the other unit's are untouched.
TEST_F(VulkanDirectModeTest, EachBackendOverwritesItsUnitsPointers)
{
    // Starts from the pointers no backend has set, as the first backend of a process finds them.
    VeyrTest::inFreshProcess(
        [&] {
            const auto acquire = reinterpret_cast<PFN_vkVoidFunction>(&fakeAcquire);
            const auto randr = reinterpret_cast<PFN_vkVoidFunction>(&fakeRandROutput);
            VkDisplayKHR found = VK_NULL_HANDLE;

            // XCB with a fake acquisition: called once with the backend's device, X display and display.
            fakeDisplayAndRelease({{"vkAcquireXlibDisplayEXT", acquire}, {"vkGetRandROutputDisplayEXT", randr}}, false);
            auto xcb = makeHmd(kXcb);
            ASSERT_TRUE(xcb);
            expectErrors(failedAcquisitionLines(kXcb, VK_ERROR_OUT_OF_HOST_MEMORY));
            ASSERT_EQ(g_acquisitions.size(), 1u);
            EXPECT_EQ(g_acquisitions[0].device, static_cast<VkPhysicalDevice>(xcb->physicalDevice()));
            EXPECT_EQ(g_acquisitions[0].dpy, acquisitionDisplay(*xcb));
            EXPECT_EQ(g_acquisitions[0].display, kFakeDisplay);
            EXPECT_EQ(vkAcquireXlibDisplayEXT_xcb(VK_NULL_HANDLE, nullptr, kFakeDisplay), VK_ERROR_OUT_OF_HOST_MEMORY);
            EXPECT_EQ(g_acquisitions.size(), 2u);
            EXPECT_EQ(vkAcquireXlibDisplayEXT(VK_NULL_HANDLE, nullptr, kFakeDisplay), VK_ERROR_EXTENSION_NOT_PRESENT);
            EXPECT_EQ(vkGetRandROutputDisplayEXT(VK_NULL_HANDLE, nullptr, 0, &found), VK_ERROR_EXTENSION_NOT_PRESENT);

            // Xlib with the same fakes: its forwarders now reach them too.
            auto xlib = makeHmd(kXlib);
            ASSERT_TRUE(xlib);
            expectErrors(failedAcquisitionLines(kXlib, VK_ERROR_OUT_OF_HOST_MEMORY));
            EXPECT_EQ(g_acquisitions.size(), 3u);
            EXPECT_EQ(vkAcquireXlibDisplayEXT(VK_NULL_HANDLE, nullptr, kFakeDisplay), VK_ERROR_OUT_OF_HOST_MEMORY);
            EXPECT_EQ(vkGetRandROutputDisplayEXT(VK_NULL_HANDLE, nullptr, 0, &found), VK_SUCCESS);
            EXPECT_EQ(found, kFakeDisplay);
            EXPECT_EQ(g_randrCalls, 1);
            EXPECT_EQ(g_acquisitions.size(), 4u);

            // Second backends whose look-up finds nothing: the acquisition fails with -7 and calls
            // nothing; XCB warns of the missing entry point, Xlib stays silent.
            fakeDisplayAndRelease({}, false);
            EXPECT_EQ(log->count("Address of vkAcquireXlibDisplayEXT() not found"), 0u);
            auto xcb2 = makeHmd(kXcb);
            ASSERT_TRUE(xcb2);
            EXPECT_EQ(log->count("Address of vkAcquireXlibDisplayEXT() not found"), 1u);
            auto xlib2 = makeHmd(kXlib);
            ASSERT_TRUE(xlib2);
            EXPECT_EQ(log->count("Address of vkAcquireXlibDisplayEXT() not found"), 1u);
            expectErrors(failedAcquisitionLines(kXcb, VK_ERROR_EXTENSION_NOT_PRESENT));
            expectErrors(failedAcquisitionLines(kXlib, VK_ERROR_EXTENSION_NOT_PRESENT));
            EXPECT_EQ(g_acquisitions.size(), 4u);
            EXPECT_FALSE(xcb2->isPresentable());
            EXPECT_FALSE(xlib2->isPresentable());
            EXPECT_EQ(vkAcquireXlibDisplayEXT_xcb(VK_NULL_HANDLE, nullptr, kFakeDisplay), VK_ERROR_EXTENSION_NOT_PRESENT);
            EXPECT_EQ(vkAcquireXlibDisplayEXT(VK_NULL_HANDLE, nullptr, kFakeDisplay), VK_ERROR_EXTENSION_NOT_PRESENT);
            EXPECT_EQ(vkGetRandROutputDisplayEXT(VK_NULL_HANDLE, nullptr, 0, &found), VK_ERROR_EXTENSION_NOT_PRESENT);
            EXPECT_EQ(g_randrCalls, 1);
            EXPECT_EQ(g_acquisitions.size(), 4u);

            // Every backend gives its display back once, with the release it was built with.
            xcb.reset();
            xlib.reset();
            xcb2.reset();
            xlib2.reset();
            EXPECT_EQ(releases.size(), 4u);
        },
        [this] { TearDown(); });
}

// Nothing may leave the release: a failing one is logged and the backend goes quietly.
TEST_F(VulkanDirectModeTest, FailingReleaseIsLoggedNotThrown)
{
    fakeDisplayAndRelease({}, false);
    vulkanDirectModeEntryPoints().releaseDisplay = [](vk::PhysicalDevice, vk::DisplayKHR) {
        vk::resultCheck(vk::Result::eErrorDeviceLost, "vk::PhysicalDevice::releaseDisplayEXT");
    };
    auto backend = makeHmd(kXlib);
    ASSERT_TRUE(backend);
    backend.reset();
    expectErrors(failedAcquisitionLines(kXlib, VK_ERROR_EXTENSION_NOT_PRESENT));
    expectErrors({"VulkanBackend: failed to release the display " + text(kFakeDisplay) +
                  ": vk::PhysicalDevice::releaseDisplayEXT: ErrorDeviceLost"});
}

} // namespace
