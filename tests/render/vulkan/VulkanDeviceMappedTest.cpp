// ctest-labels: vulkan
// Memory-type choice, the image create info, and owning pairs on lavapipe.
#include "render/vulkan/VulkanDeviceMapped.h"
#include "render/vulkan/VulkanExts.h"
#include "support/Thrown.h"
#include "support/VulkanExtensionPointers.h"
#include "support/VulkanFixture.h"

#include <unistd.h>

using namespace Veyr;
using VeyrTest::thrownText;
using Prop = vk::MemoryPropertyFlagBits;

namespace {

// The position in the vector becomes the memory type index. The Vulkan structure holds a fixed
// array, so the vector may have at most VK_MAX_MEMORY_TYPES entries.
vk::PhysicalDeviceMemoryProperties memoryTypes(std::vector<vk::MemoryPropertyFlags> flags)
{
    vk::PhysicalDeviceMemoryProperties props;
    props.memoryTypeCount = uint32_t(flags.size());
    for (size_t i = 0; i < flags.size(); ++i)
        props.memoryTypes[i].propertyFlags = flags[i];
    return props;
}

// A type qualifies when its bit in the allowed mask is set and its flags include all the wanted
// ones; the lowest such index wins, and an exact match gets no preference.
TEST(VulkanMemoryTypeTest, ChoosesTheLowestQualifyingAllowedType)
{
    const vk::MemoryPropertyFlags local = Prop::eDeviceLocal;
    const vk::MemoryPropertyFlags host = Prop::eHostVisible | Prop::eHostCoherent;
    const vk::MemoryPropertyFlags all = local | host | Prop::eHostCached;
    struct Case {
        const char* name;
        std::vector<vk::MemoryPropertyFlags> types;
        // Bit i allows type i. With {host, host} and 0x2, type 0 has the right flags but its bit
        // is clear, so the answer is 1.
        uint32_t allowed;
        vk::MemoryPropertyFlags wanted;
        int expected; // -1: none
    } cases[] = {
        {"exact match", {local, host}, 0x3, host, 1},
        {"strict superset qualifies", {all}, 0x1, host, 0},
        {"lowest superset beats a later exact match", {all, host}, 0x3, host, 0},
        {"disallowed type skipped", {host, host}, 0x2, host, 1},
        {"nothing wanted takes the first allowed", {local, host}, 0x2, {}, 1},
        {"bits at or above the count ignored", {local, local}, 0x4 | 0x8, local, -1},
        {"no type has the flags", {local}, 0x1, host, -1},
        {"no bits allowed", {host}, 0x0, host, -1},
    };
    for (const auto& c : cases) {
        vk::MemoryRequirements req;
        req.memoryTypeBits = c.allowed;
        // The array behind the count is filled too, so a loop past the count would find these.
        auto props = memoryTypes(c.types);
        // In the case with two types and mask 0xC, types 2 and 3 now have every wanted flag and an
        // allowed bit; only the count of 2 keeps them out, so the call must throw.
        for (uint32_t i = props.memoryTypeCount; i < VK_MAX_MEMORY_TYPES; ++i)
            props.memoryTypes[i].propertyFlags = all;
        // The function returns an unsigned index and reports failure by throwing, so -1 serves
        // here only to pick the throwing branch.
        if (c.expected < 0)
            EXPECT_EQ("VulkanBackend: failed to find suitable memory type",
                      thrownText([&] { Vulkan::findMemoryTypeIndex(req, props, c.wanted); }))
                << c.name;
        else
            EXPECT_EQ(uint32_t(c.expected), Vulkan::findMemoryTypeIndex(req, props, c.wanted)) << c.name;
    }
}

// ReadWrite counts as Export, like Write; only pure Read imports. The value 4 matches none of the
// four named modes and must throw instead of falling back to Default.
TEST(VulkanAccessModeTest, MapsEveryAccessAndRefusesOthers)
{
    EXPECT_EQ(Vulkan::CreationMode::Default, Vulkan::fromAccessMode(SharedTextureAccess::None));
    EXPECT_EQ(Vulkan::CreationMode::Import, Vulkan::fromAccessMode(SharedTextureAccess::Read));
    EXPECT_EQ(Vulkan::CreationMode::Export, Vulkan::fromAccessMode(SharedTextureAccess::Write));
    EXPECT_EQ(Vulkan::CreationMode::Export, Vulkan::fromAccessMode(SharedTextureAccess::ReadWrite));
    EXPECT_EQ("VulkanBackend: unknown sharing mode",
              thrownText([] { Vulkan::fromAccessMode(static_cast<SharedTextureAccess>(4)); }));
}

// Only exactly six layers make the image cube compatible: 12 does not, although it is a multiple
// of six. The mode 7 matches no enumerator and is treated as unshared here, whereas fromAccessMode
// throws on an unknown access.
TEST(VulkanImageCreateInfoTest, CubeForSixLayersAndExternalMemoryForSharedModes)
{
    struct Case {
        uint32_t layers;
        Vulkan::CreationMode mode;
        bool cube;
        bool external;
    } cases[] = {
        {1, Vulkan::CreationMode::Default, false, false}, {2, Vulkan::CreationMode::Default, false, false},
        {6, Vulkan::CreationMode::Default, true, false},  {12, Vulkan::CreationMode::Default, false, false},
        {1, Vulkan::CreationMode::Import, false, true},   {6, Vulkan::CreationMode::Export, true, true},
        {1, static_cast<Vulkan::CreationMode>(7), false, false},
    };
    for (const auto& c : cases) {
        // The structure holds both the image info and the external-memory info, and for shared
        // modes the first points at the second inside the same object. It therefore has to stay
        // alive and in place while info is used; a plain copy would still point into the original.
        Vulkan::ImageCreateInfo create;
        Vulkan::fillImageCreateInfo(create, vk::Extent2D(64, 32), c.layers, vk::Format::eBc1RgbaUnormBlock,
                                    vk::ImageTiling::eOptimal, vk::ImageUsageFlagBits::eSampled, c.mode);
        const auto& info = create.info;
        SCOPED_TRACE(testing::Message() << c.layers << " layers, mode " << int(c.mode));
        EXPECT_EQ(c.cube, bool(info.flags & vk::ImageCreateFlagBits::eCubeCompatible));
        // The check above looks at one bit; this one compares all flags, so no other flag may be
        // set.
        EXPECT_EQ(vk::ImageCreateFlags(c.cube ? vk::ImageCreateFlagBits::eCubeCompatible : vk::ImageCreateFlags()),
                  info.flags);
        EXPECT_EQ(vk::Extent3D(64, 32, 1), info.extent);
        EXPECT_EQ(c.layers, info.arrayLayers);
        EXPECT_EQ(1u, info.mipLevels);
        EXPECT_EQ(vk::ImageLayout::eUndefined, info.initialLayout);
        EXPECT_EQ(vk::SharingMode::eExclusive, info.sharingMode);
        if (c.external) {
            // Stops the test on a wrong pointer, since the checks below are only meaningful if the
            // chain leads to this object's own external part.
            ASSERT_EQ(&create.external, info.pNext);
            EXPECT_EQ(vk::ExternalMemoryHandleTypeFlags(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd),
                      create.external.handleTypes);
            EXPECT_EQ(nullptr, create.external.pNext);
        } else {
            EXPECT_EQ(nullptr, info.pNext);
        }
    }
}

using VulkanDeviceMappedTest = VeyrTest::VulkanFixture;

// Teardown's leak report proves the buffer made before the failing memory choice is gone.
TEST_F(VulkanDeviceMappedTest, LazilyAllocatedMemoryIsRefusedAndLeavesNothing)
{
    // Vulkan forbids a memory type that is both lazily allocated and host visible, so this request
    // fails on every conforming driver, not just on lavapipe.
    EXPECT_EQ("VulkanBackend: failed to find suitable memory type", thrownText([&] {
                  Vulkan::createDeviceMappedBuffer(physicalDevice, device, 256, vk::BufferUsageFlagBits::eTransferDst,
                                                   Prop::eLazilyAllocated | Prop::eHostVisible);
              }));
    // Memory requirements can only be asked of an existing image, so the image is already there
    // when the choice throws. Write access takes the exportable path through the same failure.
    EXPECT_EQ("VulkanBackend: failed to find suitable memory type", thrownText([&] {
                  Vulkan::createDeviceMappedImage2D(physicalDevice, device, {8, 8}, 1, vk::Format::eR8G8B8A8Unorm,
                                                    vk::ImageTiling::eOptimal, vk::ImageUsageFlagBits::eSampled,
                                                    Prop::eLazilyAllocated | Prop::eHostVisible,
                                                    SharedTextureAccess::Write);
              }));
}

// The text is the one fromAccessMode throws, so the image factory passes that exception on
// unchanged.
TEST_F(VulkanDeviceMappedTest, UnknownAccessIsRefusedBeforeAnythingIsMade)
{
    EXPECT_EQ("VulkanBackend: unknown sharing mode", thrownText([&] {
                  Vulkan::createDeviceMappedImage2D(physicalDevice, device, {8, 8}, 1, vk::Format::eR8G8B8A8Unorm,
                                                    vk::ImageTiling::eOptimal, vk::ImageUsageFlagBits::eSampled,
                                                    Prop::eDeviceLocal, static_cast<SharedTextureAccess>(4));
              }));
}

TEST_F(VulkanDeviceMappedTest, PresetBuffersAreBoundAndSized)
{
    // The four factories share one signature, which lets a single loop run them through function
    // pointers.
    for (auto make : {&Vulkan::createStagingBuffer, &Vulkan::createVertexBuffer, &Vulkan::createIndexBuffer,
                      &Vulkan::createUniformBuffer}) {
        VulkanDeviceMappedBuffer pair = make(physicalDevice, device, 1000);
        EXPECT_TRUE(pair.buffer());
        EXPECT_TRUE(pair.deviceMemory());
        // The driver may round the requirement up for alignment, so it can exceed the 1000 bytes
        // asked for but never fall below them.
        EXPECT_GE(device.getBufferMemoryRequirements(pair.buffer()).size, 1000u);
    }
}

TEST_F(VulkanDeviceMappedTest, PlainImageForNoneAndExportableDedicatedMemoryForWrite)
{
    // None: an image without external memory; asking it for a descriptor is refused by the layer
    // and driver alike, so the plain one is only bound and released.
    {
        VulkanDeviceMappedImage plain = Vulkan::createDeviceMappedImage2D(
            physicalDevice, device, {16, 16}, 1, vk::Format::eR8G8B8A8Unorm, vk::ImageTiling::eOptimal,
            vk::ImageUsageFlagBits::eSampled, Prop::eDeviceLocal, SharedTextureAccess::None);
        // The handles come out memory first. Members of a pair are destroyed in reverse order, so
        // at the end of the block the image goes before the memory it is bound to.
        auto [memory, image] = plain.toTuple();
        EXPECT_TRUE(memory);
        EXPECT_TRUE(image);
    }
    VulkanDeviceMappedImage shared = Vulkan::createDeviceMappedImage2D(
        physicalDevice, device, {16, 16}, 1, vk::Format::eR8G8B8A8Unorm, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment, Prop::eDeviceLocal,
        SharedTextureAccess::Write);
    auto [memory, image] = shared.toTuple();
    // vkGetMemoryFdKHR is an extension command whose address has to be looked up for this device,
    // so this must come before the call below.
    Vulkan::loadExternalMemoryEntryPoint(device);
    int fd = -1;
    // The handle type has to be one the memory was made exportable for; opaque descriptors are
    // what fillImageCreateInfo requests for shared modes.
    const VkMemoryGetFdInfoKHR getFd{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR, nullptr,
                                     static_cast<VkDeviceMemory>(memory.get()),
                                     VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
    // Assertions rather than expectations, because the import below cannot work without a valid
    // descriptor.
    ASSERT_EQ(VK_SUCCESS, vkGetMemoryFdKHR(device, &getFd, &fd));
    ASSERT_GE(fd, 0);
    // The descriptor names memory another device object can be bound to.
    ImportedImage imported = importForCopy(fd, 16, 16);
    EXPECT_TRUE(imported.memory);
}

// Covers both ways ownership leaves a pair: toTuple hands the handles to the caller, and move
// assignment passes them to a target that must first release its own.
TEST_F(VulkanDeviceMappedTest, ToTupleEmptiesAndMoveReleasesTheTargetsObjects)
{
    auto make = [&] {
        return Vulkan::createDeviceMappedImage2D(physicalDevice, device, {4, 4}, 1, vk::Format::eR8G8B8A8Unorm,
                                                 vk::ImageTiling::eOptimal, vk::ImageUsageFlagBits::eSampled,
                                                 Prop::eDeviceLocal, SharedTextureAccess::None);
    };
    VulkanDeviceMappedImage pair = make();
    auto [memory, image] = pair.toTuple();
    // The first call moved both handles out, so a second one on the same pair yields two null
    // handles rather than a second owner.
    auto [noMemory, noImage] = pair.toTuple();
    EXPECT_TRUE(memory && image);
    EXPECT_FALSE(noMemory || noImage);

    // A leak of the target's old image or memory would show in teardown's report.
    VulkanDeviceMappedImage target = make();
    VulkanDeviceMappedImage source = make();
    target = std::move(source);
    // A null memory handle shows the source gave up ownership, so the two destructors cannot free
    // the same objects.
    EXPECT_FALSE(source.toTuple().first);

    VulkanDeviceMappedBuffer bufferTarget = Vulkan::createStagingBuffer(physicalDevice, device, 64);
    VulkanDeviceMappedBuffer bufferSource = Vulkan::createStagingBuffer(physicalDevice, device, 64);
    // The raw handle is noted before the move, since afterwards the source returns null and there
    // would be nothing to compare the target with.
    const vk::Buffer moved = bufferSource.buffer();
    bufferTarget = std::move(bufferSource);
    EXPECT_EQ(moved, bufferTarget.buffer());
    EXPECT_FALSE(bufferSource.buffer());
    EXPECT_FALSE(bufferSource.deviceMemory());
}

} // namespace
