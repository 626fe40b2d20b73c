// ctest-labels: vulkan
// The application side the Vulkan tests stand on: its texture record and its read-back.
#include "support/VulkanFixture.h"

namespace {

using VulkanTestFixtureTest = VeyrTest::VulkanFixture;

// A small application texture is read back and compared with the fixture's byte pattern, and its
// record is checked against the fixture's context and the image's own handle and size.
TEST_F(VulkanTestFixtureTest, ApplicationTextureHoldsItsPatternAndDescribesItself)
{
    AppTexture texture = appTexture(4, 2);
    // Four bytes per texel: 4 * 2 * 4 = 32 bytes.
    std::vector<uint8_t> expected(4 * 2 * 4);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = pattern(i);
    EXPECT_EQ(expected, readImage(texture.image.get(), vk::ImageLayout::eShaderReadOnlyOptimal, 4, 2, 1,
                                  expected.size()));
    EXPECT_EQ(Veyr_GraphicsAPI_Vulkan, texture.record.header.graphicsAPI);
    EXPECT_EQ(context.device, texture.record.context.device);
    EXPECT_EQ(reinterpret_cast<uint64_t>(static_cast<VkImage>(texture.image.get())), texture.record.image);
    EXPECT_EQ(4u, texture.record.width);
    EXPECT_EQ(2u, texture.record.height);
}

} // namespace
