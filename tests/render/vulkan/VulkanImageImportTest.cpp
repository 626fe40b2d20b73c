// ctest-labels: vulkan
// Import of an image's exported memory on lavapipe (within one process; the texture sharing
// tests take it across processes).
#include "render/vulkan/VulkanCommandBuffer.h"
#include "render/vulkan/VulkanExts.h"
#include "render/vulkan/VulkanImageImport.h"
#include "render/vulkan/VulkanStaging.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/VulkanExtensionPointers.h"
#include "support/VulkanFixture.h"

#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

using namespace Veyr;

namespace {

constexpr uint32_t kSize = 8;
constexpr size_t kBytes = kSize * kSize * 4;

class VulkanImageImportTest : public VeyrTest::VulkanFixture {
protected:
    void SetUp() override
    {
        VulkanFixture::SetUp();
        if (HasFatalFailure())
            return;
        ring = VulkanGraphicsCommandBuffer(device, 0, 3);
        // This device's own entry point: the library's exported one keeps the first device's
        // of the process, which an earlier test's device (gone now) may have given it.
        getMemoryFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(device.getProcAddr("vkGetMemoryFdKHR"));
        ASSERT_NE(getMemoryFd, nullptr);
    }
    void TearDown() override
    {
        exported = {};
        ring = {};
        VulkanFixture::TearDown();
    }

    // An exportable image filled with a pattern, and a descriptor of its memory.
    FileDescriptor exportImage()
    {
        std::tie(exported.first, exported.second) =
            Vulkan::createDeviceMappedImage2D(physicalDevice, device, {kSize, kSize}, 1, vk::Format::eR8G8B8A8Unorm,
                                              vk::ImageTiling::eOptimal,
                                              vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled,
                                              vk::MemoryPropertyFlagBits::eDeviceLocal, SharedTextureAccess::Write)
                .toTuple();
        for (size_t i = 0; i < kBytes; ++i)
            pixels.push_back(uint8_t(i * 3 + 1));
        VulkanDeviceMappedBuffer staging = Vulkan::createStagingBuffer(physicalDevice, device, kBytes);
        Vulkan::uploadTextureData(device, staging.deviceMemory(), kBytes, pixels.data());
        auto [cb, fence] = ring.get(device);
        device.resetFences(fence);
        Vulkan::transferTextureData(staging.buffer(), 0, 0, queue, cb, exported.second.get(), kSize, kSize, 1,
                                    vk::Format::eR8G8B8A8Unorm, {}, fence);
        (void)device.waitForFences(fence, VK_TRUE, UINT64_MAX);
        int fd = -1;
        const VkMemoryGetFdInfoKHR info{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR, nullptr,
                                        static_cast<VkDeviceMemory>(exported.first.get()),
                                        VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
        EXPECT_EQ(VK_SUCCESS, getMemoryFd(device, &info, &fd));
        return FileDescriptor(fd);
    }

    uint64_t exportedSize() const { return device.getImageMemoryRequirements(exported.second.get()).size; }

    static constexpr vk::ImageUsageFlags usage()
    {
        return vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferSrc;
    }

    VeyrTest::LogCapture log;
    PFN_vkGetMemoryFdKHR getMemoryFd = nullptr;
    VulkanGraphicsCommandBuffer ring;
    std::pair<UniqueDeviceMemory, UniqueImage> exported;
    std::vector<uint8_t> pixels;
};

TEST_F(VulkanImageImportTest, ImportsBoundInShaderReadLayoutAndTakesTheDescriptor)
{
    // Any family index records the same barrier; lavapipe has only family 0.
    for (uint32_t family : {0u, 7u, uint32_t(VK_QUEUE_FAMILY_IGNORED)}) {
        SCOPED_TRACE(family);
        log.clear();
        FileDescriptor fd = exportImage();
        const int number = fd.get();
        const auto slot = ring.get(device);
        auto [memory, image] = Vulkan::importImage(physicalDevice, device, family, queue, slot, {kSize, kSize},
                                                   usage(), exportedSize(), std::move(fd));
        EXPECT_EQ(-1, fd.get());
        EXPECT_EQ(vk::Result::eSuccess, device.getFenceStatus(std::get<1>(slot)));
        std::ostringstream handle;
        handle << static_cast<const void*>(static_cast<VkDeviceMemory>(memory.get()));
        EXPECT_TRUE(log.contains(LogLevel::Debug, "VulkanBackend: memory ownership handed back to vulkan: fd: " +
                                                      std::to_string(number) + " => " + handle.str()));
        // Vulkan owns the descriptor now: nobody of ours closes it.
        for (const auto& [level, text] : log.messages())
            EXPECT_NE(0u, text.rfind("Error closing handle ", 0)) << text;
        // Read from SHADER_READ_ONLY_OPTIMAL: the layer checks the layout the import left.
        EXPECT_EQ(pixels, readImage(image.get(), vk::ImageLayout::eShaderReadOnlyOptimal, kSize, kSize, 1, kBytes));
        pixels.clear();
        exported = {};
    }
}

TEST_F(VulkanImageImportTest, DescriptorOfAnOrdinaryFileIsRefusedAndLeftToItsOwner)
{
    char path[] = "/tmp/veyr-import-XXXXXX";
    FileDescriptor file(::mkstemp(path));
    ASSERT_TRUE(file.valid());
    ::unlink(path);
    ASSERT_EQ(kBytes, size_t(::write(file.get(), std::string(kBytes, 'x').data(), kBytes)));
    const int number = file.get();
    EXPECT_EQ("vk::Device::allocateMemoryUnique", VeyrTest::thrownText([&] {
                  // Stated large enough for the size check, so that the allocation is what refuses it.
                  Vulkan::importImage(physicalDevice, device, 0, queue, ring.get(device), {kSize, kSize}, usage(),
                                      1 << 20, std::move(file));
              }).substr(0, 32));
    // The function's argument was its owner and closed it; lavapipe had closed it already.
    for (const auto& [level, text] : log.messages()) {
        EXPECT_EQ(0u, text.rfind("Error closing handle " + std::to_string(number) + ": ", 0)) << text;
        EXPECT_NE(std::string::npos, text.find("Bad file descriptor")) << text;
    }
    errors.take(); // the layer reports the refused descriptor as invalid, which is the point here
}

// Pins an import bound to less memory than its image needs, which let the device reach past
// the exporter's allocation: it is refused before the memory is imported, and the descriptor's
// owner closes it.
TEST_F(VulkanImageImportTest, MemoryStatedSmallerThanTheImageNeedsIsRefusedBeforeTheImport)
{
    FileDescriptor fd = exportImage();
    const int number = fd.get();
    const uint64_t needed = exportedSize();
    EXPECT_EQ("VulkanBackend: exported memory smaller than the image needs: " + std::to_string(needed - 1) + " < " +
                  std::to_string(needed),
              VeyrTest::thrownText([&] {
                  Vulkan::importImage(physicalDevice, device, 0, queue, ring.get(device), {kSize, kSize}, usage(),
                                      needed - 1, std::move(fd));
              }));
    EXPECT_EQ(::fcntl(number, F_GETFD), -1) << "the refused descriptor is closed";
    for (const auto& [level, text] : log.messages())
        EXPECT_EQ(std::string::npos, text.find("memory ownership handed back")) << text;
}

} // namespace
