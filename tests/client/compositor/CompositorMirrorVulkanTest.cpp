// ctest-labels: vulkan
// The mirror on the application's Vulkan device: veyr_c_0 hands back the record of a texture of
// the client's, and its pixels are what the compositor painted.
#include "EndToEndFixture.h"
#include "client/capi/HiddenEntryPoints.h"

#include <array>
#include <string>
#include <vector>

using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

class MirrorEndToEndTest : public EndToEndFixture {
protected:
    // The pixels of a texture of the client's on the application's device. The client's
    // textures are no transfer sources, but their memory is exportable: the test reads an
    // import of it, as the render-texture tests do.
    std::vector<uint8_t> read(const Veyr_VulkanTexture& texture)
    {
        const auto getMemoryFd =
            reinterpret_cast<PFN_vkGetMemoryFdKHR>(vkGetDeviceProcAddr(device, "vkGetMemoryFdKHR"));
        VkMemoryGetFdInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
        info.memory = reinterpret_cast<VkDeviceMemory>(texture.deviceMemory);
        info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        int fd = -1;
        if (!getMemoryFd || getMemoryFd(device, &info, &fd) != VK_SUCCESS) {
            ADD_FAILURE() << "the mirror's memory cannot be exported";
            return {};
        }
        // Vulkan owns the descriptor from here on.
        ImportedImage copy = importForCopy(fd, texture.width, texture.height);
        return readImage(copy.image.get(), vk::ImageLayout::eUndefined, texture.width, texture.height, 1,
                         size_t(texture.width) * texture.height * 4);
    }

    // The number of the compositor's write whose colours fill the two halves, or 0.
    uint64_t writeShown(const std::vector<uint8_t>& pixels, int width, int height, const std::string& guid) const
    {
        const Rgba left = pixelAt(pixels, width, 0, 0);
        const Rgba right = pixelAt(pixels, width, width - 1, height - 1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (pixelAt(pixels, width, x, y) != (x < width / 2 ? left : right))
                    return 0;
        const auto last = sim_->lastMirrorWrite(guid);
        for (uint64_t n = last ? last->count : 0; n >= 1; --n) {
            const Sim::MirrorWrite pattern = Sim::mirrorPattern(n);
            if (pattern.left == left && pattern.right == right)
                return n;
        }
        return 0;
    }

    std::string mirrorGuid() const
    {
        for (const auto& layer : sim_->layers())
            if (layer.clientType == -65536)
                return layer.guid;
        return {};
    }
};

TEST_F(MirrorEndToEndTest, VulkanRecordAndSizesAndTheCompositorsPicture)
{
    Veyr_VulkanTexture mirror{};
    int32_t width = -1, height = -1;
    // No submit yet: the client has no backend to make the textures with, but the layer is made.
    EXPECT_EQ(veyr_c_0(compositor_, &mirror.header, &width, &height), Veyr_ErrorCode_Compositor_NotSwapped);
    ASSERT_TRUE(eventually([&] { return !mirrorGuid().empty(); })) << "no layer of type -65536 at the compositor";

    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    ASSERT_EQ(submit(&left.record.header, &right.record.header, testPose(1)), Veyr_ErrorCode_None);

    // The compositor renders into the buffer the client does not read and marks it ready; a
    // later call switches to it. Until then the texture holds nothing the compositor wrote.
    uint64_t shown = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(eventually([&] {
        mirror = Veyr_VulkanTexture{};
        if (veyr_c_0(compositor_, &mirror.header, &width, &height) != Veyr_ErrorCode_None)
            return false;
        pixels = read(mirror);
        shown = writeShown(pixels, int(mirror.width), int(mirror.height), mirrorGuid());
        return shown != 0;
    })) << "the mirror never showed a picture of the compositor";

    EXPECT_EQ(mirror.header.graphicsAPI, Veyr_GraphicsAPI_Vulkan);
    EXPECT_EQ(width, 2 * kWidth) << "both eyes side by side";
    EXPECT_EQ(height, kHeight);
    EXPECT_EQ(mirror.width, uint32_t(2 * kWidth));
    EXPECT_EQ(mirror.height, uint32_t(kHeight));
    EXPECT_EQ(mirror.context.device, context.device) << "the mirror lives on the application's device";
    EXPECT_EQ(mirror.context.instance, context.instance);
    EXPECT_NE(mirror.image, 0u);
    EXPECT_NE(mirror.imageView, 0u);
    // Null size pointers are accepted, and the call writes the 104 bytes of the record, no more.
    static_assert(sizeof(Veyr_VulkanTexture) == 104);
    struct {
        Veyr_VulkanTexture record;
        std::array<uint8_t, 16> after;
    } guarded{};
    guarded.after.fill(0xAB);
    EXPECT_EQ(veyr_c_0(compositor_, &guarded.record.header, nullptr, nullptr), Veyr_ErrorCode_None);
    EXPECT_EQ(guarded.record.header.graphicsAPI, Veyr_GraphicsAPI_Vulkan);
    EXPECT_EQ(guarded.record.context.device, context.device);
    EXPECT_EQ(guarded.record.width, uint32_t(2 * kWidth));
    for (uint8_t b : guarded.after)
        ASSERT_EQ(b, 0xAB) << "written past the record";
}

} // namespace
