// ctest-labels: vulkan x11
// The windowed and extended Vulkan backends on X windows of a real server (Xvfb) and lavapipe,
// made by their factories and by the windowed backend search; and the factories' refusals.
#include "backends/linux/BackendCandidates.h"
#include "common/Localization.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"
#include "render/vulkan/VulkanBackbuffer.h"
#include "render/vulkan/VulkanBackendFactories.h"
#include "render/vulkan/VulkanBackendOnX.h"
#include "support/Eventually.h"
#include "support/ScopedConfig.h"
#include "support/Thrown.h"

#include "support/VulkanWindowFixture.h"

#include <dirent.h>
#include <fstream>
#include <functional>

using namespace Veyr;
using namespace VeyrTest;

namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

// Only the title and the size are set; the other fields keep the defaults of WindowCreateParams,
// so the tests' windows differ by size alone.
WindowCreateParams params(glm::ivec2 size)
{
    WindowCreateParams p;
    p.title = skipLocalization("Vulkan window");
    p.size = size;
    return p;
}

// How many threads of this process carry the name.
int threadsNamed(const std::string& name)
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    // A thread may end between the listing and the opening of its comm file. The open then fails,
    // getline gives false and the entry is not counted, and the same happens for the "." entry.
    while (dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        // The kernel ends the name with a line feed, which getline drops, so whole names are
        // compared. Linux keeps at most 15 characters of a thread name: "XlibEventThread" has
        // exactly 15, and a longer one would be cut and never match here.
        if (std::getline(comm, text) && text == name)
            ++count;
    }
    closedir(tasks);
    return count;
}

// The Warning and Error lines, in order.
Lines warningsAndErrors(const LogCapture& log)
{
    Lines out;
    for (const auto& line : log.messages())
        if (line.first == LogLevel::Warning || line.first == LogLevel::Error)
            out.push_back(line);
    return out;
}

// What differs between the two windowing units; the parameterized test body is the same for both
// and takes every expected difference from here.
struct Unit {
    const char* name;
    std::function<std::shared_ptr<IRenderingBackend>(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                     const WindowCreateParams&, bool)>
        windowed;
    const char* eventThread;
    // An exact count of log lines, not an upper bound: 0 means the line must not appear.
    size_t missingEntryPointWarnings;
    const char* unknownTypeText;
};

// GoogleTest finds this by argument-dependent lookup and prints the unit's name when a test fails,
// instead of a dump of the struct's bytes.
void PrintTo(const Unit& unit, std::ostream* os)
{
    *os << unit.name;
}

const Unit kUnits[] = {
    {"Xcb", &makeVulkanWindowedBackend_Xcb, "XcbEventThread", 1, "VulkanBackendXcb: unknown backend type"},
    {"Xlib", &makeVulkanWindowedBackend_Xlib, "XlibEventThread", 0, "VulkanBackendXlib: unknown backend type"},
};

class VulkanXBackendFactoriesTest : public VulkanWindowFixture {
protected:
    void SetUp() override
    {
        VulkanWindowFixture::SetUp();
        // The XCB window reports its own mapping as an event it does not handle.
        expectError("Unknown event: 19");
    }
};

// The fixture already brings in the GoogleTest base class, so only the parameter interface is
// added; it supplies GetParam().
class VulkanWindowedBackendTest : public VulkanXBackendFactoriesTest, public ::testing::WithParamInterface<Unit> {};

TEST_P(VulkanWindowedBackendTest, IsNonHMDPresentableWithABackBufferOfItsWindowAndItsEventThreadRuns)
{
    const Unit& unit = GetParam();
    backend = unit.windowed(alm, display, params({320, 240}), false);
    // An assertion that stops the test, since the lines below dereference the pointer; an EXPECT
    // would carry on with null.
    ASSERT_TRUE(backend);
    ASSERT_TRUE(validated(*backend));
    auto& vulkan = static_cast<VulkanBackend&>(*backend);
    EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
    EXPECT_TRUE(vulkan.isPresentable());
    EXPECT_NE(vulkan.presentationQueue(), vk::Queue());
    // The thread names itself once it runs.
    EXPECT_TRUE(eventually([&] { return threadsNamed(unit.eventThread) == 1; }));
    const uint32_t window = xWindow(*backend);
    // 0 is X11's None, which is no window, so none of the peer's queries below would make sense
    // with it.
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(peer->waitViewable(window));
    EXPECT_EQ(peer->size(window), glm::ivec2(320, 240));
    // The instance is made without direct mode, so the acquisition entry point is not there.
    EXPECT_EQ(log->count("Address of vkAcquireXlibDisplayEXT() not found"), unit.missingEntryPointWarnings);
    // The call goes through the base class reference, yet the expected text names the unit's own
    // class, so this also shows which implementation was reached.
    EXPECT_EQ(thrownText([&] { vulkan.createVulkanSurfaceImpl(static_cast<BackendType>(3)); }),
              unit.unknownTypeText);

    // The back buffer takes the window's size and asks the swap chain for 3 images.
    auto backbuffer = std::dynamic_pointer_cast<VulkanBackbuffer>(backend->backbufferPtr());
    ASSERT_TRUE(backbuffer);
    EXPECT_EQ(backbuffer->size(), glm::ivec2(320, 240));
    backbuffer->predraw({true, backbuffer->size(), vk::AttachmentLoadOp::eClear, {}});
    ASSERT_TRUE(backbuffer->surfaceState());
    const VulkanBackbuffer::SurfaceState& surface = backbuffer->surfaceState().value();
    // A surface that needs at least 4 images could not grant 3, and the equality below would then
    // fail because of the surface and not the back buffer.
    ASSERT_LE(surface.capabilities.minImageCount, 3u) << "this surface cannot show a request of 3";
    EXPECT_EQ(surface.imageCount, 3u);
    EXPECT_EQ(backbuffer->extent2D(), vk::Extent2D(320, 240));

    // The size is the window's current one, as its event thread has it, not the size asked for.
    peer->resize(window, 400, 300);
    // The resize reaches the backend's window through its event thread. Without this wait the next
    // back buffer could still be made with 320 x 240.
    EXPECT_TRUE(eventually([&] { return backend->getWindow()->contentSize() == glm::ivec2(400, 300); }));
    // Gives up the test's hold on the 320 x 240 back buffer before asking for another, so the two
    // are not held side by side.
    backbuffer.reset();
    backbuffer = std::dynamic_pointer_cast<VulkanBackbuffer>(backend->backbufferPtr());
    ASSERT_TRUE(backbuffer);
    EXPECT_EQ(backbuffer->size(), glm::ivec2(400, 300));
}

// The suffix makes the tests end in Xcb and Xlib instead of 0 and 1. GoogleTest wants these names
// unique and made of letters, digits and underscores, which binds the name field of kUnits.
INSTANTIATE_TEST_SUITE_P(Units, VulkanWindowedBackendTest, ::testing::ValuesIn(kUnits),
                         [](const ::testing::TestParamInfo<Unit>& info) { return std::string(info.param.name); });

TEST_F(VulkanXBackendFactoriesTest, ExtendedXcbBackendIsAFullScreenWindowOfTheHeadsetSize)
{
    // The window only looks the state atoms up; a window manager would have made them.
    const xcb_atom_t fullscreen = peer->atom("_NET_WM_STATE_FULLSCREEN");
    const xcb_atom_t state = peer->atom("_NET_WM_STATE");
    const HmdDisplayInfo hmd = veyr0HMDDisplayInfo();
    backend = makeVulkanExtendedBackend_Xcb(alm, display, hmd);
    ASSERT_TRUE(backend);
    ASSERT_TRUE(validated(*backend));
    EXPECT_EQ(backend->constants().backendType, BackendType::Extended);
    EXPECT_TRUE(static_cast<VulkanBackend&>(*backend).isPresentable());
    EXPECT_TRUE(eventually([] { return threadsNamed("XcbEventThread") == 1; }));
    const uint32_t window = xWindow(*backend);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(peer->waitViewable(window));
    // The size is written out and not read from hmd, so a change to that display info has to be
    // followed here.
    EXPECT_EQ(peer->size(window), glm::ivec2(2560, 1440));
    EXPECT_EQ(peer->property(window, XCB_ATOM_WM_NAME), "ExtendedMode");
    // An atom is 32 bits wide, so the property must be exactly the 4 bytes of this one atom; a
    // second state beside it would make the value longer and fail.
    EXPECT_EQ(peer->property(window, state), std::string(reinterpret_cast<const char*>(&fullscreen), 4));
}

TEST_F(VulkanXBackendFactoriesTest, FactoriesThatCannotMakeTheirWindowReturnNothing)
{
    const HmdDisplayInfo hmd = veyr0HMDDisplayInfo();
    const std::string noXcbWindow = "VulkanBackend: Failed to create an Xcb window";
    // The factories are wrapped in lambdas so that each runs inside the loop, after the log is
    // cleared. An empty expected list demands silence: those refusals must log neither a warning
    // nor an error. The width 70000 is past 65535, the largest uint16_t.
    const struct {
        const char* name;
        std::function<std::shared_ptr<IRenderingBackend>()> make;
        Lines expected;
    } cases[] = {
        {"xcb windowed, no display", [&] { return makeVulkanWindowedBackend_Xcb(alm, nullptr, params({64, 64}), false); },
         {{LogLevel::Error, noXcbWindow}}},
        {"xcb HMD, no display", [&] { return makeVulkanHMDBackend_Xcb(alm, nullptr, hmd); },
         {{LogLevel::Error, noXcbWindow}}},
        {"xcb extended, no display", [&] { return makeVulkanExtendedBackend_Xcb(alm, nullptr, hmd); },
         {{LogLevel::Error, noXcbWindow}}},
        {"xlib windowed, no display",
         [&] { return makeVulkanWindowedBackend_Xlib(alm, nullptr, params({64, 64}), false); }, {}},
        {"xlib HMD, no display", [&] { return makeVulkanHMDBackend_Xlib(alm, nullptr, hmd); }, {}},
        {"xlib extended", [&] { return makeVulkanExtendedBackend_Xlib(alm, display, hmd); },
         {{LogLevel::Warning, "VulkanBackend: extended mode backend is not implemented"}}},
        // The window's own refusal reaches the log through the factory's frame, whole.
        {"xcb windowed, size beyond 16 bits",
         [&] { return makeVulkanWindowedBackend_Xcb(alm, display, params({70000, 64}), false); },
         {{LogLevel::Error,
           "VulkanBackend: failed to create xcb windowed backend" "Veyr: xcb window sizes must fit in uint16_t"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines of the case before, so the comparison sees this factory's lines alone.
        log->clear();
        EXPECT_FALSE(c.make());
        EXPECT_EQ(warningsAndErrors(*log), c.expected);
        for (const auto& line : c.expected)
            if (line.first == LogLevel::Error)
                expectError(line.second);
    }
}

// The windowed search under a real server: Vulkan on XCB first, Xlib when XCB makes nothing,
// and no Vulkan backend at all once the key disables Vulkan.
TEST_F(VulkanXBackendFactoriesTest, WindowedSearchGivesTheXcbBackendFirstAndWalksOnAsTheKeysSay)
{
    const FlagSet<GraphicsAPI> both{GraphicsAPI::Vulkan, GraphicsAPI::OpenGL};
    backendCandidates() = BackendCandidates::defaults();
    std::vector<std::string> calls;
    BackendCandidates& c = backendCandidates();
    // A copy taken before the entry is replaced. The wrapper calls this copy; going through c it
    // would call itself without end.
    const auto xlib = c.makeVulkanWindowedBackend_Xlib;
    c.makeVulkanWindowedBackend_Xlib = [&](AppLifecycleManager& a, const BackendCandidates::Display& d,
                                           const WindowCreateParams& p, bool f) {
        calls.push_back("xlib");
        return xlib(a, d, p, f);
    };
    // Records the attempt and makes nothing, so the search has to go on to GLX.
    c.makeEGLXBackend = [&](AppLifecycleManager&, const BackendCandidates::Display&, const WindowCreateParams&) {
        calls.push_back("eglX");
        return BackendCandidates::Unique();
    };
    const auto glx = c.makeGLXBackend;
    c.makeGLXBackend = [&](AppLifecycleManager& a, const BackendCandidates::Display& d, const WindowCreateParams& p) {
        calls.push_back("glx");
        return glx(a, d, p);
    };

    backend = IRenderingBackend::createWindowedBackend(alm, params({200, 100}), both, {});
    EXPECT_TRUE(std::dynamic_pointer_cast<VulkanBackendXcb>(backend));
    // The XCB entry is still the default and records nothing, so an empty list means that none of
    // the wrapped candidates was tried once XCB had succeeded.
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(backend);
    EXPECT_EQ(peer->size(xWindow(*backend)), glm::ivec2(200, 100));
    backend.reset();

    // From here on XCB records its turn and makes nothing, which sends the search on to Xlib.
    c.makeVulkanWindowedBackend_Xcb = [&](AppLifecycleManager&, const BackendCandidates::Display&,
                                          const WindowCreateParams&, bool) {
        calls.push_back("xcb");
        return BackendCandidates::Shared();
    };
    backend = IRenderingBackend::createWindowedBackend(alm, params({200, 100}), both, {});
    EXPECT_TRUE(std::dynamic_pointer_cast<VulkanBackendXlib>(backend));
    // The whole list is compared: Xlib came second, and no OpenGL candidate was tried after it
    // succeeded.
    EXPECT_EQ(calls, (std::vector<std::string>{"xcb", "xlib"}));
    backend.reset();

    // Without this the record would still begin with the "xcb" and "xlib" of the search before.
    calls.clear();
    {
        const VeyrTest::ScopedConfig<ConfigKeys::disableVulkan> disabled(true);
        backend = IRenderingBackend::createWindowedBackend(alm, params({200, 100}), both, {});
    }
    // Past Vulkan the OpenGL candidates follow, and GLX makes its backend on this server.
    EXPECT_TRUE(backend);
    EXPECT_FALSE(std::dynamic_pointer_cast<VulkanBackendXcb>(backend) ||
                 std::dynamic_pointer_cast<VulkanBackendXlib>(backend));
    // Neither Vulkan candidate left a mark, so with the key set they are passed over without being
    // called, not called and refused.
    EXPECT_EQ(calls, (std::vector<std::string>{"eglX", "glx"}));
    backend.reset();
    // The replaced entries refer to calls and other locals of this test, so they must not stay in
    // the shared table after it returns.
    backendCandidates() = BackendCandidates::defaults();
}

} // namespace
