// The own-device set-up's choices over enumerated properties, including those no driver here
// offers (two devices, separate families, no BC compression).
#include "render/vulkan/VulkanDeviceChoice.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

using Flags = vk::QueueFlags;
constexpr auto G = vk::QueueFlagBits::eGraphics;
constexpr auto T = vk::QueueFlagBits::eTransfer;
constexpr auto C = vk::QueueFlagBits::eCompute;

// One queue per family; the position in the list is the family index that the expected results
// below refer to.
std::vector<vk::QueueFamilyProperties> families(std::initializer_list<Flags> flags)
{
    std::vector<vk::QueueFamilyProperties> out;
    for (Flags f : flags)
        out.emplace_back(f, 1);
    return out;
}

TEST(VulkanDeviceChoiceTest, LayersFallBackToLunarG)
{
    VeyrTest::LogCapture log;
    // The Khronos layer is not among the three offered, so the older set is returned and the
    // missing layer is logged once.
    const auto layers =
        Vulkan::chooseVulkanLayers(true, {"VK_LAYER_LUNARG_standard_validation", "VK_LAYER_LUNARG_parameter_validation",
                                          "VK_LAYER_LUNARG_core_validation"});
    EXPECT_EQ(layers, Vulkan::oldValidationLayers);
    EXPECT_EQ(log.count("VulkanBackend: validation layer missing: VK_LAYER_KHRONOS_validation"), 1u);
    EXPECT_TRUE(Vulkan::chooseVulkanLayers(false, {}).empty());
}

TEST(VulkanDeviceChoiceTest, PhysicalDevice)
{
    const Vulkan::PhysicalDeviceCandidate plain{{"VK_KHR_swapchain"}, families({T, G | T})};
    const Vulkan::PhysicalDeviceCandidate better{{"VK_KHR_swapchain", "VK_KHR_external_memory"}, families({G | T | C})};
    const Vulkan::PhysicalDeviceCandidate noSwapchain{{}, families({G})};
    const Vulkan::PhysicalDeviceCandidate noGraphics{{"VK_KHR_swapchain"}, families({T})};
    // The pair is device index, then graphics family index. The first suitable device wins even
    // though the second offers more: in plain, family 0 has only transfer, so graphics is family
    // 1, giving (0, 1).
    EXPECT_EQ(Vulkan::choosePhysicalDevice({plain, better}), std::make_pair(size_t(0), 1u));
    EXPECT_EQ(Vulkan::choosePhysicalDevice({noSwapchain, better}), std::make_pair(size_t(1), 0u));
    EXPECT_EQ(thrownText([] { Vulkan::choosePhysicalDevice({}); }), "No vulkan capable device has been found");
    // One device lacks the swapchain extension and the other a graphics family; both reasons end
    // in the same message, which differs from the one for an empty list.
    EXPECT_EQ(thrownText([&] { Vulkan::choosePhysicalDevice({noSwapchain, noGraphics}); }),
              "No vulkan capable device supports graphics");
}

TEST(VulkanDeviceChoiceTest, QueueFamilies)
{
    struct Case {
        const char* name;
        std::vector<vk::QueueFamilyProperties> families;
        uint32_t graphics;
        std::vector<bool> presents; // empty: no surface
        VulkanQueueFamilyIndices expected; // graphics, transfer, presentation
    };
    // In the second case graphics starts at family 0, which cannot present, so it moves to 2,
    // which can; transfer takes 1, the family without graphics. In the third no graphics family
    // presents, so graphics stays at 0, presentation takes the last presenter, 2, and transfer
    // takes the first family without graphics, 1.
    const Case cases[] = {
        {"no surface, shared family", families({G | T}), 0, {}, {0, 0, kNoQueueFamily}},
        {"later presenting graphics family", families({G | T, T, G | T}), 0, {false, false, true}, {2, 1, 2}},
        {"last non-graphics presenter", families({G, C | T, C | T}), 0, {false, true, true}, {0, 1, 2}},
        {"transfer-only family preferred", families({G | T, C | T}), 0, {true, false}, {0, 1, 0}},
        {"first transfer family otherwise", families({G | T | C, G | T}), 0, {}, {0, 0, kNoQueueFamily}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty presents list doubles as the no-surface flag; the last argument is only the
        // device text used in error messages.
        const auto got = Vulkan::chooseQueueFamilies(c.families, c.graphics, c.presents, !c.presents.empty(), "0x1");
        EXPECT_EQ(got.graphicsFamily, c.expected.graphicsFamily);
        EXPECT_EQ(got.transferFamily, c.expected.transferFamily);
        EXPECT_EQ(got.presentationFamily, c.expected.presentationFamily);
    }
    // The transfer bit must be reported explicitly: a graphics family without it is not accepted
    // for transfer.
    EXPECT_EQ(thrownText([] { Vulkan::chooseQueueFamilies(families({G}), 0, {}, false, "0xabc"); }),
              "Could not find transfer queue on physical device: 0xabc");
    EXPECT_EQ(thrownText([] { Vulkan::chooseQueueFamilies(families({G | T}), 0, {false}, true, "0x1"); }),
              "No vulkan capable device supports presentation");
}

TEST(VulkanDeviceChoiceTest, DeviceQueuesAndFeatures)
{
    // Vulkan allows a family only once among a device's queue requests, so repeats and
    // kNoQueueFamily are dropped; {2, 1, 2} becomes {1, 2}, in ascending order.
    EXPECT_EQ(Vulkan::deviceQueueFamilies({0, 0, kNoQueueFamily}), std::vector<uint32_t>{0});
    EXPECT_EQ(Vulkan::deviceQueueFamilies({0, 0, 0}), std::vector<uint32_t>{0});
    EXPECT_EQ(Vulkan::deviceQueueFamilies({2, 1, 2}), (std::vector<uint32_t>{1, 2}));
    vk::PhysicalDeviceFeatures offered;
    offered.samplerAnisotropy = VK_TRUE;
    EXPECT_EQ(thrownText([&] { Vulkan::chooseDeviceFeatures(offered); }),
              "Physical device is incapable of handling BC compressed texture (skybox)");
    offered.textureCompressionBC = VK_TRUE;
    vk::PhysicalDeviceFeatures only;
    only.textureCompressionBC = VK_TRUE;
    // Comparing the whole structure shows that anisotropy, though offered, is not switched on.
    EXPECT_EQ(Vulkan::chooseDeviceFeatures(offered), only);
}

} // namespace
