// The back buffer's choices over what a surface may report, including what no driver here
// offers (an UNDEFINED format, a surface that lets the swap chain pick its extent, two families).
#include "render/vulkan/VulkanBackbuffer.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

using F = vk::Format;
using CS = vk::ColorSpaceKHR;
using PM = vk::PresentModeKHR;
using CA = vk::CompositeAlphaFlagBitsKHR;

// The colour space defaults to sRGB non-linear, so a case that spells out a second argument is one
// where the space itself matters.
vk::SurfaceFormatKHR sf(F format, CS space = CS::eSrgbNonlinear)
{
    return vk::SurfaceFormatKHR(format, space);
}

TEST(VulkanBackbufferChoices, SurfaceFormat)
{
    struct Case {
        const char* name;
        std::vector<vk::SurfaceFormatKHR> offered;
        vk::SurfaceFormatKHR expected;
    };
    // The first case also shows that the space offered with a lone UNDEFINED is dropped: the entry
    // says extended linear, the result is B8G8R8A8 with the default sRGB non-linear. In the third,
    // two entries are passed over, one for its format and one for its space, before the last
    // matches both.
    const Case cases[] = {
        {"a single UNDEFINED entry takes B8G8R8A8 sRGB", {sf(F::eUndefined, CS::eExtendedSrgbLinearEXT)},
         sf(F::eB8G8R8A8Unorm)},
        {"R8G8B8A8 listed first wins over B8G8R8A8", {sf(F::eR8G8B8A8Unorm), sf(F::eB8G8R8A8Unorm)},
         sf(F::eR8G8B8A8Unorm)},
        {"the colour space must be sRGB non-linear",
         {sf(F::eB8G8R8A8Srgb), sf(F::eB8G8R8A8Unorm, CS::eDisplayP3NonlinearEXT), sf(F::eB8G8R8A8Unorm)},
         sf(F::eB8G8R8A8Unorm)},
        {"neither: the first entry", {sf(F::eA2B10G10R10UnormPack32), sf(F::eB8G8R8A8Srgb)},
         sf(F::eA2B10G10R10UnormPack32)},
        {"UNDEFINED among others is an ordinary first entry", {sf(F::eUndefined), sf(F::eR5G6B5UnormPack16)},
         sf(F::eUndefined)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Vulkan::chooseSurfaceFormat(c.offered)) << c.name;
    // A conforming driver never reports none; the choice refuses rather than read past the list.
    EXPECT_EQ("VulkanBackend: the surface reports no format",
              thrownText([] { (void)Vulkan::chooseSurfaceFormat({}); }));
}

TEST(VulkanBackbufferChoices, PresentModeIsAFifoMode)
{
    struct Case {
        std::vector<PM> offered;
        PM expected;
    };
    // Relaxed FIFO wins wherever it stands in the list: it comes after FIFO in the second case and
    // before immediate in the fourth. Mailbox and immediate lose even when listed first.
    const Case cases[] = {
        {{PM::eMailbox, PM::eFifo}, PM::eFifo},
        {{PM::eFifo, PM::eFifoRelaxed}, PM::eFifoRelaxed},
        {{PM::eImmediate, PM::eMailbox, PM::eFifo}, PM::eFifo},
        {{PM::eFifoRelaxed, PM::eImmediate}, PM::eFifoRelaxed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Vulkan::choosePresentMode(c.offered)) << vk::to_string(c.expected);
}

// Fills in just the two limits the image count depends on; the other capabilities keep their zero
// defaults.
vk::SurfaceCapabilitiesKHR counts(uint32_t minimum, uint32_t maximum)
{
    vk::SurfaceCapabilitiesKHR caps;
    caps.minImageCount = minimum;
    caps.maxImageCount = maximum;
    return caps;
}

TEST(VulkanBackbufferChoices, ImageCount)
{
    struct Case {
        uint32_t requested, minimum, maximum, expected;
    };
    // A maximum of 0 is Vulkan's way of saying there is no limit, so it must not be used as a cap:
    // 3 requested with limits 2 and 0 stays 3. With limits 2 and 2 the same request comes down to
    // 2.
    const Case cases[] = {
        {3, 2, 0, 3}, // no maximum
        {3, 4, 0, 4}, // the minimum raises it
        {3, 2, 2, 2}, // the maximum caps it
        {3, 4, 8, 4},
        {1, 1, 3, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Vulkan::chooseImageCount(c.requested, counts(c.minimum, c.maximum)))
            << c.requested << " requested, min " << c.minimum << ", max " << c.maximum;
}

TEST(VulkanBackbufferChoices, Extent)
{
    // In currentExtent this value means that the surface takes its size from the swap chain, so
    // the requested size is used, clamped to the limits.
    constexpr uint32_t any = 0xFFFFFFFF;
    struct Case {
        const char* name;
        vk::Extent2D current, minimum, maximum;
        glm::ivec2 requested;
        vk::Extent2D expected;
    };
    // In the second case 4000 comes down to 2048 while 100 goes up to 200. The conflict case asks
    // for 250 between a minimum of 300 and a maximum of 200 and gets 300, so the minimum must have
    // the last word. A width of -1 converts to 0xFFFFFFFF and is cut to 1000.
    const Case cases[] = {
        {"the surface's extent when it has one", {640, 480}, {1, 1}, {4096, 4096}, {800, 600}, {640, 480}},
        {"clamped per axis when the swap chain decides", {any, any}, {1, 200}, {2048, 2048}, {4000, 100},
         {2048, 200}},
        {"one undecided axis is enough", {640, any}, {1, 1}, {4096, 4096}, {800, 600}, {800, 600}},
        {"the minimum wins a conflict", {any, any}, {300, 300}, {200, 200}, {250, 250}, {300, 300}},
        {"a negative request is a huge unsigned one", {any, any}, {1, 1}, {1000, 1000}, {-1, 10}, {1000, 10}},
    };
    for (const Case& c : cases) {
        vk::SurfaceCapabilitiesKHR caps;
        caps.currentExtent = c.current;
        caps.minImageExtent = c.minimum;
        caps.maxImageExtent = c.maximum;
        EXPECT_EQ(c.expected, Vulkan::chooseExtent(c.requested, caps)) << c.name;
    }
}

TEST(VulkanBackbufferChoices, CompositeAlpha)
{
    struct Case {
        vk::CompositeAlphaFlagsKHR supported;
        CA expected;
    };
    // Where several modes are supported, the result is the one with the highest flag bit: inherit
    // (8), then post-multiplied (4), pre-multiplied (2) and opaque (1). An empty set still answers
    // opaque.
    const Case cases[] = {
        {CA::eOpaque | CA::ePreMultiplied, CA::ePreMultiplied},
        {CA::eOpaque, CA::eOpaque},
        {CA::eOpaque | CA::ePreMultiplied | CA::ePostMultiplied, CA::ePostMultiplied},
        {CA::eInherit | CA::ePostMultiplied, CA::eInherit},
        {{}, CA::eOpaque},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Vulkan::chooseCompositeAlpha(c.supported)) << vk::to_string(c.supported);
}

TEST(VulkanBackbufferChoices, SharingIsConcurrentOnlyBetweenTwoFamiliesWithAWarning)
{
    // The capture has to exist before the first choice, because the warning is logged inside
    // chooseSharing().
    VeyrTest::LogCapture log;
    const Vulkan::SwapchainSharing one = Vulkan::chooseSharing(2, 2);
    EXPECT_EQ(vk::SharingMode::eExclusive, one.mode);
    EXPECT_TRUE(one.families.empty());
    EXPECT_TRUE(log.messages().empty());

    const Vulkan::SwapchainSharing two = Vulkan::chooseSharing(0, 1);
    EXPECT_EQ(vk::SharingMode::eConcurrent, two.mode);
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), two.families);
    EXPECT_TRUE(log.contains(LogLevel::Warning, "VulkanBackend: graphics and presentation queues are from different "
                                                "queue families, graphics: 0, presentation: 1"));
    // One message in total shows that the warning came once, and that the equal families before it
    // added nothing.
    EXPECT_EQ(1u, log.messages().size());
}

} // namespace
