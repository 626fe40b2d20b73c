// The headset display lookup over topologies no machine here has: a fake driver answers the
// five display queries from a table, so choice, retries, failures and the Debug log of every
// step can be checked exactly.
#include "render/vulkan/VulkanDisplayLookup.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

using namespace Veyr;

namespace {

// A Topology table stands in for the driver: five plain functions read it through g_topology and
// answer the way the Vulkan queries would, and kFakeQueries hands them to
// getVulkanSurfaceInfoFromEDID. The functions have no argument to carry a context, so the global
// pointer has to be set before a lookup runs. The table is also written to during a lookup, by the
// one-shot size flags and the capability counters, so a topology is good for one lookup. Tests
// start from usual(), alter it, run the lookup and compare the returned choice, the exception text
// or the captured log.
template <class H>
H handle(uintptr_t value)
{
    return reinterpret_cast<H>(value);
}

const VkPhysicalDevice kDevice = handle<VkPhysicalDevice>(0x7700);
const VkDisplayKHR kDesk = handle<VkDisplayKHR>(0x1100);
const VkDisplayKHR kHmd = handle<VkDisplayKHR>(0x2200);
const VkDisplayKHR kHmd2 = handle<VkDisplayKHR>(0x3300);
const VkDisplayKHR kNameless = handle<VkDisplayKHR>(0x4400);

// Builds handle text with the same stream formatting the expected log lines rely on, because how a
// pointer is printed depends on the standard library and cannot be written as a literal.
std::string text(const void* p)
{
    std::ostringstream os;
    os << p;
    return os.str();
}

// A driver's view of displays, planes and modes, and the failures it is to answer with.
struct Topology {
    std::vector<VkDisplayPropertiesKHR> displays;
    std::vector<VkDisplayPlanePropertiesKHR> planes;
    // A plane index past the end of this list is answered with no displays, so a test may leave
    // out trailing planes.
    std::vector<std::vector<VkDisplayKHR>> supported; // per plane index
    // A display without an entry has zero modes, which is how a case produces a display that
    // cannot show anything.
    std::map<VkDisplayKHR, std::vector<VkDisplayModePropertiesKHR>> modes;
    // Results that replace a query's answer.
    VkResult displaysResult = VK_SUCCESS;
    VkResult planesResult = VK_SUCCESS;
    VkResult supportedResult = VK_SUCCESS;
    VkResult modesResult = VK_SUCCESS;
    // Has an effect only together with failingCapabilityCall; set alone it changes nothing.
    VkResult capabilitiesResult = VK_SUCCESS;
    int failingCapabilityCall = 0; // 1-based; 0: every call succeeds
    // The display list grows by its last entry between the first count and the first fetch,
    // so the first fetch answers VK_INCOMPLETE.
    bool displaysGrowOnce = false;
    // The display list shrinks by its last entry between the count and the fetch.
    bool displaysShrinkOnce = false;

    // Counts the failing call too, since it is raised before the comparison with
    // failingCapabilityCall.
    int capabilityCalls = 0;
    // The plane of each capability call in call order, recorded even when that call then fails.
    std::vector<uint32_t> capabilityPlanes;
};

// Does not own its target: it points at a local of the running loop pass or at the fixture's
// member.
Topology* g_topology = nullptr;

// Vulkan's two-call enumeration. A null `out` asks for the size; otherwise *count comes in as the
// room in `out` and goes back as the number written. With three entries and room for two, two are
// copied, *count stays 2 and the result is VK_INCOMPLETE.
template <class T>
VkResult answer(const std::vector<T>& all, uint32_t* count, T* out)
{
    if (!out) {
        *count = static_cast<uint32_t>(all.size());
        return VK_SUCCESS;
    }
    // Taking the smaller number keeps the copy inside the caller's array when the list has grown,
    // and inside the list when it has shrunk.
    const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(all.size()));
    std::copy(all.begin(), all.begin() + n, out);
    *count = n;
    return n < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VkResult fakeDisplays(VkPhysicalDevice device, uint32_t* count, VkDisplayPropertiesKHR* out)
{
    EXPECT_EQ(device, kDevice);
    Topology& t = *g_topology;
    // Checked before the one-shot flags, so a failing query leaves them unspent.
    if (t.displaysResult != VK_SUCCESS)
        return t.displaysResult;
    // Only the size call sees the shorter list. With two displays it reports 1; the fetch then
    // meets the full list with room for one and answers VK_INCOMPLETE. The flag is cleared, so the
    // next size call reports 2 and the retry succeeds. The list must not be empty, because of
    // pop_back.
    if (t.displaysGrowOnce && !out) {
        auto fewer = t.displays;
        fewer.pop_back();
        t.displaysGrowOnce = false;
        return answer(fewer, count, out);
    }
    // The mirror case: the size call has reported the full list, say 3, and the fetch delivers 2
    // with VK_SUCCESS, so only the returned count tells the caller that the third slot was not
    // filled.
    if (t.displaysShrinkOnce && out) {
        auto fewer = t.displays;
        fewer.pop_back();
        t.displaysShrinkOnce = false;
        return answer(fewer, count, out);
    }
    return answer(t.displays, count, out);
}

VkResult fakePlanes(VkPhysicalDevice, uint32_t* count, VkDisplayPlanePropertiesKHR* out)
{
    const Topology& t = *g_topology;
    return t.planesResult != VK_SUCCESS ? t.planesResult : answer(t.planes, count, out);
}

VkResult fakeSupported(VkPhysicalDevice, uint32_t plane, uint32_t* count, VkDisplayKHR* out)
{
    const Topology& t = *g_topology;
    if (t.supportedResult != VK_SUCCESS)
        return t.supportedResult;
    // The chosen list is a temporary that lasts until the call returns, which is enough because
    // answer copies the entries out.
    return answer(plane < t.supported.size() ? t.supported[plane] : std::vector<VkDisplayKHR>{}, count, out);
}

VkResult fakeModes(VkPhysicalDevice, VkDisplayKHR display, uint32_t* count, VkDisplayModePropertiesKHR* out)
{
    const Topology& t = *g_topology;
    if (t.modesResult != VK_SUCCESS)
        return t.modesResult;
    const auto it = t.modes.find(display);
    return answer(it == t.modes.end() ? std::vector<VkDisplayModePropertiesKHR>{} : it->second, count, out);
}

VkResult fakeCapabilities(VkPhysicalDevice, VkDisplayModeKHR mode, uint32_t plane, VkDisplayPlaneCapabilitiesKHR* caps)
{
    Topology& t = *g_topology;
    ++t.capabilityCalls;
    t.capabilityPlanes.push_back(plane);
    // The counter is at least 1 here, so a failingCapabilityCall of 0 matches no call. On the
    // failing call `caps` is left untouched.
    if (t.capabilityCalls == t.failingCapabilityCall)
        return t.capabilitiesResult;
    // Distinct numbers per mode, with a negative position, so the log shows which went where.
    const auto m = static_cast<int32_t>(reinterpret_cast<uintptr_t>(mode) & 0xff);
    // For mode 0x51 the low byte is 81, giving source positions -81 and 81 and source widths 91
    // and 101. The destination values below are the same for every mode.
    caps->minSrcPosition = {-m, 1};
    caps->maxSrcPosition = {m, 2};
    caps->minSrcExtent = {uint32_t(m) + 10, 11};
    caps->maxSrcExtent = {uint32_t(m) + 20, 21};
    caps->minDstPosition = {3, -4};
    caps->maxDstPosition = {5, 6};
    caps->minDstExtent = {30, 31};
    caps->maxDstExtent = {40, 41};
    return VK_SUCCESS;
}

const VulkanDisplayQueries kFakeQueries{&fakeDisplays, &fakePlanes, &fakeSupported, &fakeModes, &fakeCapabilities};

// Keeps the name pointer without copying the text, so the name must outlive the lookup; string
// literals do. A null name makes a nameless display.
VkDisplayPropertiesKHR display(VkDisplayKHR h, const char* name)
{
    VkDisplayPropertiesKHR p{};
    p.display = h;
    p.displayName = name;
    p.physicalDimensions = {120, 68};
    p.physicalResolution = {2560, 1440};
    return p;
}

// Vulkan gives refresh rates in millihertz, so 90000 means 90 Hz.
VkDisplayModePropertiesKHR mode(uintptr_t h, uint32_t width, uint32_t height, uint32_t refresh)
{
    VkDisplayModePropertiesKHR p{};
    p.displayMode = handle<VkDisplayModeKHR>(h);
    p.parameters.visibleRegion = {width, height};
    p.parameters.refreshRate = refresh;
    return p;
}

// Desk monitor, then the headset; three planes, the headset listed by planes 1 and 2 only.
Topology usual()
{
    Topology t;
    t.displays = {display(kDesk, "DELL U2415"), display(kHmd, "VEYR HMD")};
    // Stack indices differ from plane indices, so mixing the two up shows. Plane 2 currently holds
    // the headset and plane 1 holds nothing, yet plane 1 is expected: the choice follows the
    // supported lists, not the current display.
    t.planes = {{kDesk, 4}, {VK_NULL_HANDLE, 7}, {kHmd, 9}};
    t.supported = {{kDesk}, {kDesk, kHmd, kHmd2}, {kHmd}};
    // The desk monitor gets no modes, so a case that expects it to be chosen has to add one.
    t.modes[kHmd] = {mode(0x51, 2560, 1440, 90000), mode(0x52, 1920, 1080, 60000), mode(0x53, 1280, 720, 60000)};
    t.modes[kHmd2] = {mode(0x61, 1000, 1000, 60000)};
    return t;
}

// Compared only for cases that succeed; cases that throw leave it at its defaults.
struct Expected {
    VkDisplayKHR display = VK_NULL_HANDLE;
    uint32_t mode = 0;
    uint32_t plane = 0;
    uint32_t stack = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct Case {
    const char* name;
    // May be empty, which runs the case on the unchanged usual() topology.
    std::function<void(Topology&)> change;
    std::string prefix;
    std::string thrown; // empty: the lookup succeeds with `expected`
    Expected expected;
    // -1 skips the check of the logged count.
    int loggedDisplays = -1; // the count the lookup logs, when it matters
};

// The text a Vulkan-Hpp exception carries: the binding's function name, a colon and the result's
// name, such as "ErrorDeviceLost" for VK_ERROR_DEVICE_LOST.
std::string bindingText(const char* call, VkResult result)
{
    return std::string(call) + ": " + vk::to_string(vk::Result(result));
}

class VulkanDisplayLookupTest : public ::testing::Test {
protected:
    // Drops the pointer before the topology it may refer to is destroyed with the fixture, and
    // after a table loop whose local is already gone.
    void TearDown() override { g_topology = nullptr; }

    std::unique_ptr<VeyrTest::LogCapture> log = std::make_unique<VeyrTest::LogCapture>();
    Topology topology = usual();
};

// Each case alters a fresh topology and then takes one of two paths: a non-empty `thrown` is
// compared with the exception's text, otherwise every field of the result is compared.
TEST_F(VulkanDisplayLookupTest, ChoosesOrThrowsOverTopologies)
{
    const std::vector<Case> cases = {
        {"usual: first VEYR display, plane 1 with its stack index, first mode", {}, "VEYR", "",
         {kHmd, 0x51, 1, 7, 2560, 1440}},
        {"the first prefix match wins even when no plane lists it",
         [](Topology& t) { t.displays.insert(t.displays.begin() + 1, display(kHmd2, "VEYR VR")); t.supported[1] = {kHmd}; },
         "VEYR", "VulkanBackend: No appropriate planeIndex found", {}},
        {"the first prefix match wins even when it has no mode",
         [](Topology& t) { t.displays.insert(t.displays.begin() + 1, display(kHmd2, "VEYR VR")); t.modes.erase(kHmd2); },
         "VEYR", "VulkanBackend: displayKHR " + text(kHmd2) + " has no available display modes", {}},
        {"the prefix is case-sensitive", [](Topology& t) { t.displays[1].displayName = "Veyr HMD"; }, "VEYR",
         "VulkanBackend: no displays have been found", {}},
        {"a name shorter than the prefix does not match", [](Topology& t) { t.displays[1].displayName = "VEY"; },
         "VEYR", "VulkanBackend: no displays have been found", {}},
        {"an empty prefix takes the first display", [](Topology& t) { t.modes[kDesk] = {mode(0x41, 1920, 1200, 60000)}; },
         "", "", {kDesk, 0x41, 0, 4, 1920, 1200}},
        {"a nameless display never matches, not even the empty prefix",
         [](Topology& t) {
             // Placed in front, so a lookup that accepted a missing name would pick it over the
             // desk monitor.
             t.displays.insert(t.displays.begin(), display(kNameless, nullptr));
             t.modes[kDesk] = {mode(0x41, 1920, 1200, 60000)};
         },
         "", "", {kDesk, 0x41, 0, 4, 1920, 1200}},
        {"no display at all", [](Topology& t) { t.displays.clear(); }, "VEYR",
         "VulkanBackend: No display props have been found", {}},
        {"no display plane", [](Topology& t) { t.planes.clear(); }, "VEYR",
         "VulkanBackend: bug in VulkanSDK? (Physical device must support at least 1 display plane property per spec)",
         {}},
        {"the list grew between count and fetch: asked again",
         [](Topology& t) {
             t.displays = {display(kDesk, "DELL U2415"), display(kHmd, "VEYR HMD")};
             // The first size call now reports 1 display, so an expected log count of 2 shows that
             // the list was asked for again.
             t.displaysGrowOnce = true;
         },
         "VEYR", "", {kHmd, 0x51, 1, 7, 2560, 1440}, 2},
        {"the list shrank between count and fetch: trimmed to the count",
         [](Topology& t) { t.displays.push_back(display(kHmd2, nullptr)); t.displaysShrinkOnce = true; }, "VEYR", "",
         {kHmd, 0x51, 1, 7, 2560, 1440}, 2},
        {"a failing third capability query fails the lookup",
         [](Topology& t) { t.failingCapabilityCall = 3; t.capabilitiesResult = VK_ERROR_DEVICE_LOST; }, "VEYR",
         bindingText("vk::PhysicalDevice::getDisplayPlaneCapabilitiesKHR", VK_ERROR_DEVICE_LOST), {}},
        {"display query fails", [](Topology& t) { t.displaysResult = VK_ERROR_OUT_OF_HOST_MEMORY; }, "VEYR",
         bindingText("vk::PhysicalDevice::getDisplayPropertiesKHR", VK_ERROR_OUT_OF_HOST_MEMORY), {}},
        {"plane query fails", [](Topology& t) { t.planesResult = VK_ERROR_OUT_OF_DEVICE_MEMORY; }, "VEYR",
         bindingText("vk::PhysicalDevice::getDisplayPlanePropertiesKHR", VK_ERROR_OUT_OF_DEVICE_MEMORY), {}},
        {"supported-display query fails", [](Topology& t) { t.supportedResult = VK_ERROR_OUT_OF_HOST_MEMORY; }, "VEYR",
         bindingText("vk::PhysicalDevice::getDisplayPlaneSupportedDisplaysKHR", VK_ERROR_OUT_OF_HOST_MEMORY), {}},
        {"mode query fails", [](Topology& t) { t.modesResult = VK_ERROR_OUT_OF_HOST_MEMORY; }, "VEYR",
         bindingText("vk::PhysicalDevice::getDisplayModePropertiesKHR", VK_ERROR_OUT_OF_HOST_MEMORY), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that changes, spent flags and the capability counter do not
        // carry over.
        Topology t = usual();
        if (c.change)
            c.change(t);
        g_topology = &t;
        // Without this, the count of "Got N displayProps" lines below would include lines from
        // earlier cases.
        log->clear();
        if (!c.thrown.empty()) {
            EXPECT_EQ(VeyrTest::thrownText([&] { getVulkanSurfaceInfoFromEDID(kDevice, c.prefix, kFakeQueries); }),
                      c.thrown);
            continue;
        }
        const VulkanSurfaceInfo info = getVulkanSurfaceInfoFromEDID(kDevice, c.prefix, kFakeQueries);
        EXPECT_EQ(static_cast<VkDisplayKHR>(info.display), c.expected.display);
        EXPECT_EQ(static_cast<VkDisplayModeKHR>(info.displayMode), handle<VkDisplayModeKHR>(c.expected.mode));
        EXPECT_EQ(info.plane.planeIndex, c.expected.plane);
        EXPECT_EQ(info.plane.stackIndex, c.expected.stack);
        EXPECT_EQ(info.extent, vk::Extent2D(c.expected.width, c.expected.height));
        if (c.loggedDisplays >= 0)
            EXPECT_EQ(log->count("VulkanBackend: Got " + std::to_string(c.loggedDisplays) + " displayProps"), 1u);
    }
}

// Every step's Debug line, in order: what a log of a failed start must show of the topology.
TEST_F(VulkanDisplayLookupTest, LogsEveryDisplayPlaneAndMode)
{
    // Adds a display without a name, so the log's "nullcharptr" wording is covered too.
    topology.displays.insert(topology.displays.begin(), display(kNameless, nullptr));
    g_topology = &topology;
    getVulkanSurfaceInfoFromEDID(kDevice, "VEYR", kFakeQueries);
    const std::string hmd = text(kHmd), desk = text(kDesk);
    // The search stops early, and the list shows where: plane 1 has three supported displays but
    // only two are logged, ending at the headset, and plane 2 gets no "planeIndex:2" line. In the
    // capability lines a literal plus precedes each position, hence "+-81" for -81.
    const std::vector<std::string> expected = {
        "VulkanBackend: Got 3 displayProps",
        "VulkanBackend: Display prop: name(EDID):nullcharptr, displayKHR:" + text(kNameless) +
            ", extent:120x68, resolution:2560x1440",
        "VulkanBackend: Display prop: name(EDID):DELL U2415, displayKHR:" + desk + ", extent:120x68, resolution:2560x1440",
        "VulkanBackend: Display prop: name(EDID):VEYR HMD, displayKHR:" + hmd + ", extent:120x68, resolution:2560x1440",
        "VulkanBackend: Got 3 display plane props",
        "VulkanBackend: PlaneProp: display:" + desk + ", stackIndex:4",
        "VulkanBackend: PlaneProp: display:nullptr, stackIndex:7",
        "VulkanBackend: PlaneProp: display:" + hmd + ", stackIndex:9",
        "VulkanBackend: planeIndex:0, display plane prop: currentDisplay:" + desk + ", currentStackIndex:4",
        "VulkanBackend: found 1 supported disdplays",
        "VulkanBackend: supported displayKHRs for planeIndex:0, displayKHR: " + desk,
        "VulkanBackend: planeIndex:1, display plane prop: currentDisplay:nullptr, currentStackIndex:7",
        "VulkanBackend: found 3 supported disdplays",
        "VulkanBackend: supported displayKHRs for planeIndex:1, displayKHR: " + desk,
        "VulkanBackend: supported displayKHRs for planeIndex:1, displayKHR: " + hmd,
        "VulkanBackend: setting planeIndex to: 1",
        "VulkanBackend: Got 3 display modes",
        "VulkanBackend: supported mode for displayKHR: " + hmd + ", refreshRate:90000, visibleRegion:2560x1440",
        "VulkanBackend: capabilities for the mode " + text(handle<void*>(0x51)) +
            ": srcPos/Extents:+-81+1_91x11__+81+2_101x21, dstPos/Extents:+3+-4_30x31__+5+6_40x41",
        "VulkanBackend: supported mode for displayKHR: " + hmd + ", refreshRate:60000, visibleRegion:1920x1080",
        "VulkanBackend: capabilities for the mode " + text(handle<void*>(0x52)) +
            ": srcPos/Extents:+-82+1_92x11__+82+2_102x21, dstPos/Extents:+3+-4_30x31__+5+6_40x41",
        "VulkanBackend: supported mode for displayKHR: " + hmd + ", refreshRate:60000, visibleRegion:1280x720",
        "VulkanBackend: capabilities for the mode " + text(handle<void*>(0x53)) +
            ": srcPos/Extents:+-83+1_93x11__+83+2_103x21, dstPos/Extents:+3+-4_30x31__+5+6_40x41",
    };
    std::vector<std::string> got;
    for (const auto& [level, message] : log->messages()) {
        EXPECT_EQ(level, LogLevel::Debug) << message;
        got.push_back(message);
    }
    // Comparing whole vectors catches a missing, extra or reordered line.
    EXPECT_EQ(got, expected);
    // Every mode's capabilities were asked of the chosen plane.
    EXPECT_EQ(topology.capabilityPlanes, (std::vector<uint32_t>{1, 1, 1}));
}

// Two displays and no match: every display is still logged before the lookup gives up.
TEST_F(VulkanDisplayLookupTest, NoMatchLogsEveryDisplayFirst)
{
    // Contains the prefix, but not at the start, so it must not match.
    topology.displays[1].displayName = "HMD VEYR";
    g_topology = &topology;
    EXPECT_EQ(VeyrTest::thrownText([&] { getVulkanSurfaceInfoFromEDID(kDevice, "VEYR", kFakeQueries); }),
              "VulkanBackend: no displays have been found");
    EXPECT_EQ(log->count("VulkanBackend: Display prop: name(EDID):HMD VEYR, displayKHR:" + text(kHmd) +
                         ", extent:120x68, resolution:2560x1440"),
              1u);
    // One line for the count and one for each of the two displays; a fourth would mean the lookup
    // went on past the failed match.
    EXPECT_EQ(log->messages().size(), 3u);
}

} // namespace
